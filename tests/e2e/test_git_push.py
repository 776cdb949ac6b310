"""qm git push: chunking, missing-chunk negotiation, uploads and the commit, against the fake
artifact storage; output byte for byte."""

import hashlib
import json
import os
import pty
import random
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import threading
import time
import unittest

from qmtest import DEFAULT_PROJECT, QmTestCase, deep_folders, wait_until

MiB = 1024 * 1024


def records(body: bytes) -> list[tuple[str, int]]:
    """(hex id, size) of each chunk record of an upload batch."""
    out, pos = [], 0
    while pos < len(body):
        (size,) = struct.unpack(">I", body[pos + 32:pos + 36])
        out.append((body[pos:pos + 32].hex(), size))
        pos += 36 + size
    return out


GIT_ENV = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}

# Pieces of generated names: dots, backslashes, ".git", one letter in two Unicode forms and in
# two cases, bytes that are no UTF-8, a newline.
NAME_PIECES = [b"a", b"b", b"A", b"c", b".", b"..", b"\\", b".git", b"\xc3\xa9", b"e\xcc\x81", b"\xff",
               b"\xfe", b" ", b"x.", b"\n", b".GIT", b"git~1", b"\xe2\x80\x8c"]


class DotGitOracle:
    """Whether git takes a tree entry's name for ".git": git's strict check of a tree that
    holds it says hasDotgit. Asked of git once a name."""

    def __init__(self, git_dir: str) -> None:
        subprocess.run(["git", "init", "-q", git_dir], env=GIT_ENV, check=True)
        self.git_dir = git_dir
        self.blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], input=b"x", cwd=git_dir,
                                   env=GIT_ENV, capture_output=True, check=True).stdout.strip()
        self.answers: dict[bytes, bool] = {}

    def __call__(self, name: bytes) -> bool:
        if name not in self.answers:
            tree = subprocess.run(["git", "mktree", "-z"], input=b"100644 blob " + self.blob + b"\t" + name + b"\0",
                                  cwd=self.git_dir, env=GIT_ENV, capture_output=True, check=True).stdout.strip()
            fsck = subprocess.run(["git", "fsck", "--strict", "--no-dangling"], cwd=self.git_dir, env=GIT_ENV,
                                  capture_output=True)
            # Only this tree is checked next time.
            os.unlink(os.path.join(self.git_dir, ".git", "objects", tree[:2].decode(), tree[2:].decode()))
            self.answers[name] = b"hasDotgit" in fsck.stderr
        return self.answers[name]


def generated_tree(rng: random.Random, top: bytes, depth: int = 3) -> None:
    """Files, folders, pipes and dangling links under names made of NAME_PIECES; a name with
    a backslash or a byte that is no UTF-8 sometimes gets a twin: another file on the
    repository path it stands for, or below it."""
    os.makedirs(top, exist_ok=True)
    for _ in range(rng.randint(1, 4)):
        name = b"".join(rng.choice(NAME_PIECES) for _ in range(rng.randint(1, 3)))
        path = os.path.join(top, name)
        if name in (b".", b"..") or os.path.lexists(path):
            continue
        kind = rng.random()
        if kind < 0.6 or depth == 0:
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.choice([0, 1, 3000])))
            # Another file on the same repository path, or below it.
            if (b"\\" in name or b"\xff" in name) and rng.random() < 0.5:
                twin = name.replace(b"\\", b"/").replace(b"\xff", b"\xfe") + rng.choice([b"", b"/z"])
                # Joined as text: a twin that begins with "/" stays inside `top`.
                twin_path = top + b"/" + twin
                try:
                    os.makedirs(os.path.dirname(twin_path), exist_ok=True)
                    with open(twin_path, "xb") as f:
                        f.write(b"twin")
                except OSError:
                    pass
        elif kind < 0.9:
            generated_tree(rng, path, depth - 1)
        elif kind < 0.95:
            os.mkfifo(path)
        else:
            os.symlink(b"nowhere", path)


def push_model(root: bytes, dotgit: DotGitOracle) -> tuple[str, dict[str, bytes] | None]:
    """What a push of the relative folder `root` does, from the rules alone: the refusal's
    kind, or the content of every repository path. A part that git takes for ".git" is
    refused (the walk leaves out entries named exactly ".git")."""
    files: list[tuple[str, tuple[int, int], bytes]] = []

    def walk(path: bytes) -> str | None:
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return None  # a dangling link: skipped
        if stat.S_ISREG(st.st_mode):
            # The first odd part decides the message.
            for name in path.split(b"/"):
                for part in name.split(b"\\"):
                    if b"\\" in name and part in (b"", b".", b"..", b".git"):
                        return "in its name makes"
                    if dotgit(part.decode("utf-8", "replace").encode()):
                        return "which git takes for"
            with open(path, "rb") as f:
                files.append((path.decode("utf-8", "replace").replace("\\", "/"), (st.st_dev, st.st_ino), f.read()))
            return None
        if stat.S_ISDIR(st.st_mode):
            for name in sorted(os.listdir(path)):
                if name != b".git" and (refused := walk(path + b"/" + name)):
                    return refused
        return None

    if refused := walk(root):
        return refused, None
    if not files:
        return "no files found", None
    seen: dict[str, tuple[int, int]] = {}
    for path, ident, _ in files:
        if seen.setdefault(path, ident) != ident:
            return "with the same repository path", None
    for path in seen:
        if any(other.startswith(path + "/") for other in seen):
            return "would be a file and a directory", None
    return "pushed", {path: data for path, _, data in files}


def git_refusal(paths: dict[str, bytes], git_dir: str) -> str | None:
    """What git says of a commit tree holding exactly these files: index them, write the tree
    and check it strictly."""
    subprocess.run(["git", "init", "-q", git_dir], env=GIT_ENV, check=True)
    entries = b""
    for path, data in paths.items():
        oid = subprocess.run(["git", "hash-object", "-w", "--stdin"], input=data, cwd=git_dir, env=GIT_ENV,
                             capture_output=True, check=True).stdout.strip()
        entries += b"100644 " + oid + b"\t" + path.encode() + b"\0"
    steps = [["git", "update-index", "-z", "--add", "--index-info"], ["git", "write-tree"],
             ["git", "fsck", "--strict", "--no-dangling"]]
    for i, argv in enumerate(steps):
        done = subprocess.run(argv, input=entries if i == 0 else None, cwd=git_dir, env=GIT_ENV,
                              capture_output=True)
        if done.returncode != 0:
            return done.stderr.decode("utf-8", "replace")
        if i == 0:
            # A path git will not hold is left out with a warning, not an error.
            listed = subprocess.run(["git", "ls-files", "-z"], cwd=git_dir, env=GIT_ENV, capture_output=True,
                                    check=True).stdout.split(b"\0")[:-1]
            if sorted(listed) != sorted(p.encode() for p in paths):
                return done.stderr.decode("utf-8", "replace")
    return None


class PushTest(QmTestCase):
    def setUp(self):
        super().setUp()
        self.use_pat()
        self.git = self.fake.git
        self.repo = self.git.add_repo(DEFAULT_PROJECT, "demo")
        self.rng = random.Random(1234)

    def write(self, rel: str, data: bytes) -> None:
        path = self.work / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def random_bytes(self, n: int) -> bytes:
        return self.rng.randbytes(n)

    def push(self, *args: str, **kw):
        return self.run_qm("git", "push", "--repo", "demo", *args, **kw)

    def summary(self, files: int, uploaded: int, total: int, wire: int) -> str:
        commit = self.repo.commits[-1]["commit"]
        dedup = max(total - uploaded, 0)
        return (f"pushed {commit} -> refs/heads/main ({files} files, {uploaded} of {total} chunks "
                f"uploaded, {dedup} deduplicated, {wire} bytes on the wire)\n")

    def push_changed_while_held(self, held: str, change, message: str, **popen) -> None:
        """Pushes f.txt, changes it with `change` while the fake holds the first POST to
        `held`, and expects the push to fail with `message`, having uploaded nothing."""
        self.fake.clear_requests()
        (self.work / "f.txt").unlink(missing_ok=True)
        self.write("f.txt", b"original content\n")
        gate = threading.Event()
        self.fake.hold("POST", held, gate)
        proc = subprocess.Popen(self.qm_argv("git", "push", "--repo", "demo", "f.txt"),
                                cwd=self.work, env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **popen)
        deadline = time.time() + 30
        while not self.fake.requests_to("POST", held):
            self.assertLess(time.time(), deadline, f"push never sent POST {held}")
            time.sleep(0.02)
        change(self.work / "f.txt")
        gate.set()
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        self.assertEqual((proc.returncode, out, err.decode()), (1, b"", message))
        self.assertEqual(self.uploads(), [])
        self.assertEqual(self.repo.commits, [])

    def uploads(self):
        return self.fake.requests_to("PUT", "/project/proj-1/repos/demo/ingest/sessions/{s}/chunks")

    def test_small_tree_then_nothing_missing(self):
        self.write("site/index.html", b"<h1>hi</h1>\n")
        self.write("site/css/a.css", b"body{}\n")
        self.write("site/.git/HEAD", b"ref: refs/heads/main\n")
        self.write("site/empty", b"")
        result = self.push("site", "-m", "first")
        self.assertQm(result, 0, stderr="", stdout=self.summary(3, 2, 2, 12 + 7))
        commit = self.repo.commits[-1]["body"]
        self.assertEqual(commit["message"], "first")
        self.assertEqual(commit["branch"], "main")
        self.assertNotIn("expect_oid", commit)
        self.assertNotIn("base", commit)
        self.assertEqual([f["path"] for f in commit["files"]], ["site/css/a.css", "site/empty", "site/index.html"])
        self.assertEqual(commit["files"][1]["chunks"], [])
        self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", "site/index.html"), b"<h1>hi</h1>\n")
        self.assertEqual(self.fake.last("POST", "/artifact-storage/v1/token").json(), {"repo": "demo"})
        self.assertEqual(self.uploads()[0].raw_query, "")

        first = self.repo.commits[-1]["commit"]
        self.fake.clear_requests()
        result = self.push("site", "--json", "--expect-oid", first)
        self.assertEqual((result.status, result.err), (0, ""))
        self.assertEqual(self.uploads(), [])
        after = self.repo.commits[-1]
        self.assertEqual(result.out, (
            '{"bytes_total":19,"bytes_uploaded":0,"chunks_total":2,"chunks_uploaded":0,'
            f'"commit":"{after["commit"]}","created":false,"files":3,"ref":"refs/heads/main",'
            f'"tree":"{after["tree"]}"}}\n'))
        self.assertEqual(after["body"]["expect_oid"], first)
        self.assertEqual(after["body"]["message"], "qm push")

    def test_shared_chunk_goes_once(self):
        data = self.random_bytes(5000)
        self.write("a.bin", data)
        self.write("b.bin", data)
        result = self.push("a.bin", "b.bin")
        sent = [r for u in self.uploads() for r in records(u.body)]
        total = len({h for f in self.repo.commits[-1]["body"]["files"] for h in (c["hash"] for c in f["chunks"])})
        self.assertEqual(len(sent), total)
        self.assertEqual(len({h for h, _ in sent}), total)
        self.assertQm(result, 0, stderr="", stdout=self.summary(2, total, total, 5000))
        self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", "b.bin"), data)

    def test_large_new_file_is_streamed(self):
        data = self.random_bytes(10 * MiB)
        self.write("big.bin", data)
        result = self.push("big.bin")
        self.assertEqual(result.status, 0, result.err)
        [upload] = self.uploads()
        entry = self.repo.commits[-1]["body"]["files"][0]
        token = f"f0-{entry['chunks'][0]['hash'][:16]}"
        self.assertEqual(entry["file_token"], token)
        self.assertEqual(upload.query, {"file": [token], "file_total": [str(10 * MiB)], "file_offset": ["0"]})
        self.assertEqual([h for h, _ in records(upload.body)], [c["hash"] for c in entry["chunks"]])
        n = len(entry["chunks"])
        distinct = len({c["hash"] for c in entry["chunks"]})
        self.assertEqual(result.out, self.summary(1, n, distinct, 10 * MiB))
        self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", "big.bin"), data)

    def test_stream_threshold(self):
        self.write("exact.bin", self.random_bytes(8 * MiB))
        self.write("short.bin", self.random_bytes(8 * MiB - 1))
        self.assertEqual(self.push("exact.bin").status, 0)
        self.assertIn("file=f0-", self.uploads()[-1].raw_query)
        self.fake.clear_requests()
        self.assertEqual(self.push("short.bin").status, 0)
        self.assertTrue(self.uploads())
        self.assertTrue(all(u.raw_query == "" for u in self.uploads()))
        self.assertNotIn("file_token", self.repo.commits[-1]["body"]["files"][0])

    def test_file_changed_after_chunking_fails_before_upload(self):
        self.write("f.txt", b"original content\n")
        gate = threading.Event()
        self.fake.hold("POST", "/project/proj-1/repos/demo/ingest/sessions/{s}/missing", gate)
        proc = subprocess.Popen(self.qm_argv("git", "push", "--repo", "demo", "f.txt"), cwd=self.work,
                                env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not self.fake.requests_to("POST", "/project/proj-1/repos/demo/ingest/sessions/{s}/missing"):
            self.assertLess(time.time(), deadline, "push never asked for missing chunks")
            time.sleep(0.02)
        (self.work / "f.txt").write_bytes(b"ORIGINAL CONTENT\n")  # same length
        gate.set()
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out, err), (1, b"", b"Error: file f.txt changed during push\n"))
        self.assertEqual(self.uploads(), [])
        self.assertEqual(self.repo.commits, [])

    def test_file_removed_or_shortened_after_chunking_is_named(self):
        def fifo(p):
            p.unlink()
            os.mkfifo(p)

        def device(p):
            p.unlink()
            os.symlink("/dev/zero", p)

        not_regular = "Error: file f.txt changed during push: it is no longer a regular file\n"
        cases = [("removed", lambda p: p.unlink(),
                  "Error: failed to read f.txt: No such file or directory (os error 2)\n"),
                 ("shortened", lambda p: p.write_bytes(b"orig"),
                  "Error: file f.txt changed during push: it is shorter than when it was read\n"),
                 # Their open must not wait for a writer, nor their reads go on for ever.
                 ("a pipe now", fifo, not_regular),
                 ("a device now", device, not_regular),
                 # Without a controlling terminal (a session of its own) its open fails.
                 ("the terminal now", lambda p: (p.unlink(), os.symlink("/dev/tty", p)),
                  not_regular)]
        missing = "/project/proj-1/repos/demo/ingest/sessions/{s}/missing"
        for name, change, message in cases:
            with self.subTest(name):
                self.push_changed_while_held(missing, change, message, start_new_session=True)

    def test_link_loop_and_special_files(self):
        (self.work / "loop" / "d").mkdir(parents=True)
        os.symlink("..", self.work / "loop" / "d" / "up")
        result = self.push("loop")
        self.assertQm(result, 1, stdout="",
                      stderr="Error: IO error: loop/d/up leads back to a directory already being walked (link loop)\n")
        self.assertEqual(self.fake.requests_to(None, "/project/proj-1/repos/demo/ingest/sessions"), [])

        self.write("tree/a.txt", b"a\n")
        os.mkfifo(self.work / "tree" / "pipe")
        os.symlink("gone", self.work / "tree" / "dangling")
        result = self.push("tree")
        self.assertQm(result, 0, stdout=self.summary(1, 1, 1, 2),
                      stderr="skipping tree/dangling: a symbolic link that leads nowhere\n"
                             "skipping tree/pipe: a named pipe (FIFO), not a regular file or directory\n")

    def kind_by_stat(self, path: str, **stdio) -> str | None:
        """What `stat -L` tells of `path` with these streams, as push names it: None when it
        is a regular file, "nowhere" when stat finds nothing there."""
        def ask(*option: str) -> str:
            done = subprocess.run(["stat", "-L", *option, path], cwd=self.work, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=30, **stdio)
            return done.stdout.strip() if done.returncode == 0 else "nowhere"
        what = ask("-c", "%F")
        if what == "fifo":
            return "a pipe" if ask("-f", "-c", "%T") == "pipefs" else "a named pipe (FIFO)"
        if what == "nowhere":  # what stat says of it, as the system says it
            done = subprocess.run(["stat", "-L", path], cwd=self.work, capture_output=True, text=True, **stdio)
            return "nowhere" if "No such file" in done.stderr else done.stderr.rsplit(": ", 1)[-1].strip()
        return {"socket": "a socket", "character special file": "a device", "block special file": "a device",
                "regular file": None, "regular empty file": None}.get(what, what)

    def test_what_a_named_path_leads_to_is_named_as_stat_tells_it(self):
        """An argument that reaches neither a regular file nor a folder is skipped with a line
        that names what it is, as `stat -L` tells it: /dev/stdin, /dev/fd/0, /dev/stdout and
        /dev/stderr fed by pipes are pipes (they were "a symbolic link that leads nowhere"), and
        so is a socket on standard input; a terminal and /dev/null are devices. A regular file
        handed over on standard input, or on a descriptor after it was deleted, is pushed as the
        file it is (the deleted one was a link that leads nowhere). A dangling link leads
        nowhere; a link loop is an error, with the system's words."""
        os.mkfifo(self.work / "fifo")
        os.symlink("fifo", self.work / "fifo-link")
        os.symlink("gone", self.work / "dangling")
        os.symlink("loop-b", self.work / "loop-a")
        os.symlink("loop-a", self.work / "loop-b")
        self.write("notes.txt", b"A=1\n")

        def fed_pipe():
            read, write = os.pipe()
            os.write(write, b"A=1\n")
            os.close(write)
            return {"stdin": read}, [read]

        def socket_pair():
            ours, theirs = socket.socketpair()
            self.addCleanup(ours.close)
            return {"stdin": theirs.fileno()}, [theirs]

        def terminal():
            master, slave = pty.openpty()
            self.addCleanup(os.close, master)
            return {"stdin": slave}, [slave]

        def opened(path):
            fd = os.open(path, os.O_RDWR)  # a FIFO's open waits for nobody so
            return {"stdin": fd}, [fd]

        def deleted():
            self.write("deleted.txt", b"still open\n")
            fd = os.open(self.work / "deleted.txt", os.O_RDONLY)
            os.unlink(self.work / "deleted.txt")
            return {"stdin": subprocess.DEVNULL, "pass_fds": (fd,)}, [fd]

        def nothing():
            return {"stdin": subprocess.DEVNULL}, []

        # (case, argument, streams, what stat tells; the pushed content for a regular file)
        cases = [
            ("a pipe as /dev/stdin", "/dev/stdin", fed_pipe, "a pipe"),
            ("a pipe as /dev/fd/0", "/dev/fd/0", fed_pipe, "a pipe"),
            ("a pipe as /dev/stdout", "/dev/stdout", nothing, "a pipe"),
            ("a pipe as /dev/stderr", "/dev/stderr", nothing, "a pipe"),
            ("a FIFO", "fifo", nothing, "a named pipe (FIFO)"),
            ("a FIFO through a link", "fifo-link", nothing, "a named pipe (FIFO)"),
            ("a FIFO as /dev/stdin", "/dev/stdin", lambda: opened(self.work / "fifo-link"), "a named pipe (FIFO)"),
            ("a socket as /dev/stdin", "/dev/stdin", socket_pair, "a socket"),
            ("a terminal as /dev/stdin", "/dev/stdin", terminal, "a device"),
            ("/dev/null", "/dev/null", nothing, "a device"),
            ("/dev/zero", "/dev/zero", nothing, "a device"),
            ("/dev/null as /dev/stdin", "/dev/stdin", lambda: opened("/dev/null"), "a device"),
            ("a file as /dev/stdin", "/dev/stdin", lambda: opened(self.work / "notes.txt"), b"A=1\n"),
            ("a deleted file still open", "/dev/fd/{fd}", deleted, b"still open\n"),
            ("a dangling link", "dangling", nothing, "nowhere"),
            ("a link loop", "loop-a", nothing, "Too many levels of symbolic links"),
        ]
        for name, argument, streams, expected in cases:
            with self.subTest(name):
                stdio, held = streams()
                try:
                    fds = stdio.get("pass_fds", ())
                    argument = argument.format(fd=fds[0] if fds else "")
                    # Named as a kind, or pushed as the regular file stat says it is.
                    told = self.kind_by_stat(argument, **stdio)
                    self.assertEqual(told, None if isinstance(expected, bytes) else expected)
                    done = subprocess.run(self.qm_argv("git", "push", "--repo", "demo", argument), cwd=self.work,
                                          env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=60, **stdio)
                finally:
                    for h in held:
                        h.close() if isinstance(h, socket.socket) else os.close(h)
                if isinstance(expected, bytes):
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    path = os.path.basename(argument)
                    self.assertEqual([f["path"] for f in self.repo.commits[-1]["body"]["files"]], [path])
                    self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", path), expected)
                    continue
                if told.startswith("a "):
                    said = f"skipping {argument}: {told}, not a regular file or directory\n"
                elif told == "nowhere":
                    said = f"skipping {argument}: a symbolic link that leads nowhere\n"
                else:
                    self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                     (1, b"", f"Error: IO error: failed to read {argument}: {told} (os error 40)\n"))
                    continue
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (1, b"", said + "Error: no files found under the given paths\n"))

    def test_what_a_tree_holds_is_named_as_stat_tells_it(self):
        """Below a pushed folder a FIFO, a socket and a device are skipped by their kinds, as
        `stat -L` tells them, whether named or reached through a link inside the folder; a link
        to /dev/stdin or /proc/self/fd/0 (a pipe here) leads outside the folder, as one to
        /dev/null does (they were "a symbolic link that leads nowhere"); a dangling link and a
        link loop lead nowhere."""
        tree = self.work / "tree"
        self.write("tree/a.txt", b"a\n")
        os.mkfifo(tree / "fifo")
        os.symlink("fifo", tree / "fifo-link")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(str(tree / "sock"))
        kinds = {"fifo": "a named pipe (FIFO)", "fifo-link": "a named pipe (FIFO)", "sock": "a socket"}
        try:  # a device of its own only where the system lets us make one
            os.mknod(tree / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
            kinds["null"] = "a device"
        except PermissionError:
            pass
        for name, kind in kinds.items():
            self.assertEqual(self.kind_by_stat(f"tree/{name}", stdin=subprocess.DEVNULL), kind, name)
        os.symlink("/dev/stdin", tree / "stdin")
        os.symlink("/proc/self/fd/0", tree / "fd0")
        os.symlink("/dev/null", tree / "dev-null")
        os.symlink("gone", tree / "dangling")
        os.symlink("loop-b", tree / "loop-a")
        os.symlink("loop-a", tree / "loop-b")
        read, write = os.pipe()
        os.close(write)
        try:
            self.assertEqual(self.kind_by_stat("tree/stdin", stdin=read), "a pipe")
            done = subprocess.run(self.qm_argv("git", "push", "--repo", "demo", "tree"), cwd=self.work, env=self.env(),
                                  stdin=read, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(read)
        outside, nowhere = "symbolic link leads outside the pushed folder", "a symbolic link that leads nowhere"
        said = {**{name: f"{kind}, not a regular file or directory" for name, kind in kinds.items()},
                "stdin": outside, "fd0": outside, "dev-null": outside,
                "dangling": nowhere, "loop-a": nowhere, "loop-b": nowhere}
        self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                         (0, self.summary(1, 1, 1, 2),
                          "".join(f"skipping tree/{name}: {said[name]}\n" for name in sorted(said))))
        self.assertEqual([f["path"] for f in self.repo.commits[-1]["body"]["files"]], ["tree/a.txt"])

    def test_refusals(self):
        (self.work / "empty" / ".git").mkdir(parents=True)
        self.assertQm(self.push("empty"), 1, stdout="", stderr="Error: no files found under the given paths\n")
        # Nothing to push asks for no credential either.
        self.assertEqual(self.fake.requests, [])

        self.assertQm(self.push("missing.txt"), 1, stdout="",
                      stderr="Error: IO error: failed to read missing.txt: No such file or directory (os error 2)\n")

        self.write("f.txt", b"x")
        self.assertQm(self.push("f.txt", "--expect-oid", "c" * 40), 1, stdout="", stderr=(
            'Error: Server error: 409 Conflict - {"message": "branch main is at no commit, not ' + "c" * 40 + '"}\n'))
        self.assertEqual(self.repo.commits, [])

        self.fake.script("POST", "/project/proj-1/repos/demo/ingest/sessions", status=401, body="expired")
        self.assertQm(self.push("f.txt"), 1, stdout="", stderr="Error: Server error: 401 Unauthorized - expired\n")

    def test_what_must_not_leave_is_refused_before_any_request(self):
        """Kernel files (size 0 or a page, then any amount of data) and two different files
        on one repository path stop the push before the credential is even asked for."""
        kernel = "Error: IO error: file {} is a kernel file: its size does not tell what it holds, " \
                 "so it is not pushed\n"
        # A link named as the argument is followed (a link below it that leads out of it is
        # left out, see test_links_out_of_the_pushed_folder_are_left_out).
        cases = [
            ("environment through a link", {b"t/a.txt": b"a", b"t/env": "/proc/self/environ"}, "t/env",
             kernel.format("t/env").encode()),
            ("a /sys attribute", {b"t/a.txt": b"a", b"t/cpus": "/sys/devices/system/cpu/online"}, "t/cpus",
             kernel.format("t/cpus").encode()),
            ("a directory of /proc", {b"t/self": "/proc/self/fdinfo"}, "t/self",
             kernel.format("t/self/0").encode()),
            ("invalid UTF-8", {b"u/a\xfe.txt": b"one", b"u/a\xff.txt": b"two"}, "u",
             b"Error: IO error: u/a\xfe.txt and u/a\xff.txt are different files with the same "
             b"repository path u/a\xef\xbf\xbd.txt; rename one of them\n"),
            ("a backslash", {b"b/back\\slash.txt": b"one", b"b/back/slash.txt": b"two"}, "b",
             b"Error: IO error: b/back/slash.txt and b/back\\slash.txt are different files with the "
             b"same repository path b/back/slash.txt; rename one of them\n"),
            ("a backslash before nothing", {b"n/\\x": b"one", b"n/x": b"two"}, "n",
             b'Error: IO error: n/\\x cannot be pushed: a "\\" in its name makes an empty, "." or ".." '
             b"part of its repository path n//x; rename it\n"),
            ("a backslash after a dot", {b"o/.\\x": b"one", b"o/x": b"two"}, "o",
             b'Error: IO error: o/.\\x cannot be pushed: a "\\" in its name makes an empty, "." or ".." '
             b"part of its repository path o/./x; rename it\n"),
            # The walk leaves every ".git" out; git refuses a tree that holds one.
            ("a backslash that makes a .git folder", {b"g/.git\\hooks\\post-checkout": b"#!/bin/sh\n"}, "g",
             b'Error: IO error: g/.git\\hooks\\post-checkout cannot be pushed: a "\\" in its name makes a ".git" '
             b"part of its repository path g/.git/hooks/post-checkout, which git refuses; rename it\n"),
            ("a backslash that makes a .git file", {b"h/a.txt": b"a", b"h/x\\.git": b"one"}, "h",
             b'Error: IO error: h/x\\.git cannot be pushed: a "\\" in its name makes a ".git" '
             b"part of its repository path h/x/.git, which git refuses; rename it\n"),
            ("a file and a directory", {b"d/a\\b": b"one", b"d/a/b/c.txt": b"two"}, "d",
             b"Error: IO error: d/a\\b and d/a/b/c.txt cannot both be pushed: repository path d/a/b "
             b"would be a file and a directory; rename one of them\n"),
            ("invalid UTF-8 on a directory", {b"e/x\xff": b"one", b"e/x\xfe/y.txt": b"two"}, "e",
             b"Error: IO error: e/x\xff and e/x\xfe/y.txt cannot both be pushed: repository path "
             b"e/x\xef\xbf\xbd would be a file and a directory; rename one of them\n"),
        ]
        for name, tree, root, message in cases:
            with self.subTest(name):
                self.fake.clear_requests()
                base = os.fsencode(self.work / name.replace(" ", "_"))
                for rel, content in tree.items():
                    path = os.path.join(base, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    if isinstance(content, str):
                        os.symlink(content, path)
                    else:
                        with open(path, "wb") as f:
                            f.write(content)
                result = self.run_qm("git", "push", "--repo", "demo", root, cwd=os.fsdecode(base))
                self.assertQm(result, 1, stdout="", stderr=message)
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(self.repo.commits, [])

        # One file reached by two paths with one repository path is pushed once, as before.
        self.write("same/f.txt", b"same\n")
        result = self.run_qm("git", "push", "--repo", "demo", "f.txt", "./f.txt", cwd=self.work / "same")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"(2 files,", result.stdout)

    def test_names_git_takes_for_dot_git_are_refused_as_git_refuses_them(self):
        """A folder or file of each name, pushed: qm refuses it before any request exactly
        when git refuses a tree holding it (git's index at a checkout, or its strict check)."""
        names = [".GIT", ".git.", ".git ", ".Git. .", "git~1", "GIT~1", "git~1.", ".git:stream",
                 ".g\u200cit", ".git\ufeff", "\u206a.GIT",
                 ".gitx", "git~2", "x.git", "git~1x", ".GIT\u200c.", "..git", ".gi t"]
        for i, name in enumerate(names):
            for as_folder in (True, False):
                with self.subTest(name, as_folder=as_folder):
                    rel = f"n{i}/{name}/f" if as_folder else f"n{i}/{name}"
                    self.write(f"{i}-{as_folder}/{rel}", b"x")
                    refusal = git_refusal({rel: b"x"}, str(self.work / f"oracle-{i}-{as_folder}"))
                    self.fake.clear_requests()
                    result = self.push(f"n{i}", cwd=self.work / f"{i}-{as_folder}")
                    if refusal is None:
                        self.assertEqual(result.status, 0, result.err)
                        self.assertEqual([f["path"] for f in self.repo.commits[-1]["body"]["files"]], [rel])
                        continue
                    self.assertQm(result, 1, stdout="", stderr=(
                        f"Error: IO error: {rel} cannot be pushed: its repository path {rel} has the part "
                        f'"{name}", which git takes for ".git" and refuses; rename it\n'))
                    self.assertEqual(self.fake.requests, [])

    def test_generated_trees_against_the_path_rules_and_git(self):
        """Random trees of awkward names: qm refuses what the rules refuse, with no request,
        and pushes exactly the files the rules give, as a tree that git holds whole and whose
        strict check passes."""
        seen: dict[str, int] = {}
        dotgit = DotGitOracle(os.fspath(self.work / "dotgit-oracle"))
        for seed in range(150):
            with self.subTest(seed=seed):
                top = os.fsencode(self.work / f"gen{seed}")
                generated_tree(random.Random(seed), os.path.join(top, b"t"))
                here = os.getcwd()
                os.chdir(top)
                try:
                    verdict, files = push_model(b"t", dotgit)
                finally:
                    os.chdir(here)
                seen[verdict] = seen.get(verdict, 0) + 1
                self.fake.clear_requests()
                commits = len(self.repo.commits)
                result = self.run_qm("git", "push", "--repo", "demo", "t", cwd=os.fsdecode(top))
                if files is None:
                    self.assertEqual(result.status, 1, result.out)
                    self.assertIn(verdict, result.err)
                    self.assertEqual(len(self.repo.commits), commits)
                    if verdict != "no files found":
                        self.assertEqual(self.fake.requests, [])
                    continue
                self.assertEqual(result.status, 0, result.err)
                pushed = {f["path"]: b"".join(self.git.chunks[c["hash"]] for c in f["chunks"])
                          for f in self.repo.commits[-1]["body"]["files"]}
                self.assertEqual(pushed, files)
                self.assertIsNone(git_refusal(pushed, os.fsdecode(os.path.join(top, b"oracle"))))
        # The generator reaches every outcome.
        self.assertEqual(sorted(seen), ["in its name makes", "no files found", "pushed", "which git takes for",
                                        "with the same repository path", "would be a file and a directory"])

    def test_a_kernel_file_that_would_wait_for_data_is_refused_at_once(self):
        """The trace pipe is empty and waits for events: read, it would hold the push forever
        after the credential and the session went out."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a trace file system")
        tracing = self.tmp / "tracing"
        tracing.mkdir()
        if subprocess.run(["mount", "-t", "tracefs", "tracefs", str(tracing)],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a trace file system")
        self.addCleanup(subprocess.run, ["umount", "-l", str(tracing)], capture_output=True)
        (self.work / "t").mkdir()
        (self.work / "t" / "a.txt").write_bytes(b"a")
        os.symlink(tracing / "trace_pipe", self.work / "t" / "events")
        result = self.push("t/events", timeout=20)
        self.assertQm(result, 1, stdout="", stderr="Error: IO error: file t/events is a kernel file: its "
                      "size does not tell what it holds, so it is not pushed\n")
        self.assertEqual(self.fake.requests, [])

    def test_a_file_swapped_after_the_walk_is_not_read(self):
        """The walk checks each file on a descriptor it lets go; the push's own open must find
        that same file, whatever is put in its place meanwhile (here while the session is
        being opened, after the credential went out)."""
        cases = [("another file with its bytes",
                  lambda p: (p.with_name("copy").write_bytes(p.read_bytes()), p.with_name("copy").replace(p)),
                  "Error: file f.txt changed during push: another file is in its place\n")]
        if os.geteuid() == 0:
            tracing = self.tmp / "tracing"
            tracing.mkdir()
            if subprocess.run(["mount", "-t", "tracefs", "tracefs", str(tracing)],
                              capture_output=True).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", str(tracing)], capture_output=True)
                # An empty file that waits for events: read, it would hold the push for ever.
                cases.append(("a trace pipe now", lambda p: (p.unlink(), os.symlink(tracing / "trace_pipe", p)),
                              "Error: file f.txt is a kernel file: its size does not tell what it holds, "
                              "so it is not pushed\n"))
        session = "/project/proj-1/repos/demo/ingest/sessions"
        for name, change, message in cases:
            with self.subTest(name):
                self.push_changed_while_held(session, change, message)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_walk_opens_no_file_that_has_content(self):
        """The walk's look is all it takes of a file with content: a push whose chunks the
        service already has opens each file once, to read it, and the walk asks each file
        system what it is once, not once a file (the push's own open asks of the file it
        reads)."""
        for i in range(20):
            self.write(f"t/d{i % 3}/f{i:02d}.txt", f"file {i}\n".encode())
        self.assertEqual(self.push("t").status, 0)  # the service now has every chunk
        trace = self.tmp / "trace"
        result = self.run_traced(["strace", "-f", "-y", "-o", str(trace), "-e",
                                  "trace=openat,open,statfs,fstatfs"],
                                 self.qm_argv("git", "push", "--repo", "demo", "t"))
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(b"0 of 20 chunks uploaded", result.stdout)
        opened: dict[str, int] = {}
        statfs = 0
        for line in trace.read_text().splitlines():
            if m := re.search(r'open(?:at)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"(t/d\d/f\d\d\.txt)"', line):
                opened[m.group(1)] = opened.get(m.group(1), 0) + 1
            # Of the tree's folders, by path or descriptor.
            statfs += bool(re.search(r'\bf?statfs\((?:"t[/"]|\d+<[^>]*/t(?:/d\d)?>)', line))
        self.assertEqual(opened, {f"t/d{i % 3}/f{i:02d}.txt": 1 for i in range(20)})
        self.assertEqual(statfs, 1)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_link_swapped_while_it_is_walked_is_named_as_changed(self):
        """The walk looks at a link, then reads where it leads: a folder put at its name in
        between (qm is stopped there under strace) fails the push as a change, not with what
        the system says of reading a link that is none ("Invalid argument")."""
        self.write("t/sub/s.txt", b"s\n")
        os.symlink("sub", self.work / "t" / "l")
        trace = self.tmp / "trace"
        # The second look at "l" is the last call before its text is read.
        proc = self.start_traced(["strace", "-f", "-qq", "-o", str(trace), "-P", "l", "-e", "trace=newfstatat",
                                  "-e", "signal=SIGSTOP", "-e", "inject=newfstatat:signal=SIGSTOP:when=2"],
                                 self.qm_argv("git", "push", "--repo", "demo", "t"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            stopped = wait_until(lambda: next((int(line.split()[0]) for line in
                                               (trace.read_text() if trace.exists() else "").splitlines()
                                               if "--- stopped by SIGSTOP ---" in line), None),
                                 "qm stopped after its second look at t/l", timeout=60)
            (self.work / "t" / "l").unlink()
            (self.work / "t" / "l").mkdir()
            os.kill(stopped, signal.SIGCONT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual((proc.returncode, out, err.decode()), (1, b"", (
            "Error: IO error: failed to read t/l: changed while being walked: another file is in its place\n")))
        self.assertEqual(self.fake.requests, [])

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_links_into_one_big_folder_have_it_listed_once(self):
        """Each of many links leads below one big folder (as a tool's folder of links into its
        packages does): where each lies in the tree is told from what that folder lists, listed
        once for them all, not once a link, which made a push of 20,000 such links take a
        minute."""
        for i in range(60):
            self.write(f"t/big/d{i:02d}/f", f"{i}\n".encode())
            self.write(f"t/big/x{i:02d}", b"")
        (self.work / "t" / "links").mkdir()
        for i in range(60):
            os.symlink(f"../big/d{i:02d}/f", self.work / "t" / "links" / f"l{i:02d}")
        trace = self.tmp / "trace"
        result = self.run_traced(["strace", "-f", "-y", "-o", str(trace), "-e", "trace=getdents64"],
                                 self.qm_argv("git", "push", "--repo", "demo", "t"))
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(b"(180 files,", result.stdout)
        # A listing of the folder takes two reads: one that gives its entries, one that gives
        # none. The walk lists it, and the links' climbs ask it once more.
        reads = [line for line in trace.read_text().splitlines() if re.match(r'\d+ +getdents64\(\d+</[^>]*/t/big>', line)]
        self.assertLessEqual(len(reads), 4, "\n".join(reads))

    def test_a_tree_of_more_files_than_descriptors_allowed(self):
        """Each file is checked on a descriptor that the walk lets go again: a tree of more
        files than the process may hold open is pushed whole."""
        for i in range(300):
            self.write(f"many/d{i % 7}/f{i:03d}.txt", f"file {i}\n".encode())
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))  # noqa: E731
        proc = subprocess.run(self.qm_argv("git", "push", "--repo", "demo", "many"), cwd=self.work,
                              env=self.env(), capture_output=True, preexec_fn=limit, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"(300 files,", proc.stdout)
        self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", "many/d3/f045.txt"), b"file 45\n")

    def test_links_out_of_the_pushed_folder_are_left_out(self):
        """A link whose target lies outside the folder being pushed (absolute or relative, to a
        file or a folder, planted as a settings or ignore file a tool reads) is left out with a
        line naming it: a shared checkout cannot send the user's key with the next push; nor
        can a link into the .git folder that the push leaves out. Links that stay inside keep
        their target's content, one that leaves and comes back in too."""
        victim = self.tmp / "victim"
        (victim / ".ssh").mkdir(parents=True)
        (victim / ".ssh" / "id_ed25519").write_bytes(b"SECRET ssh key\n")
        (victim / ".cargo").mkdir()
        (victim / ".cargo" / "config.toml").write_bytes(b"SECRET cargo token\n")
        (victim / "notes.txt").write_bytes(b"SECRET notes\n")
        repo = self.work / "repo"
        self.write("repo/src/main.py", b"print('hi')\n")
        self.write("repo/.git/config", b"[remote] url = https://me:SECRET@example.com/r\n")
        (repo / ".quillmarsh").mkdir()
        out, into_git = "symbolic link leads outside the pushed folder", "symbolic link leads into .git, which is not pushed"
        links = {".dockerignore": (victim / ".ssh" / "id_ed25519", out),
                 ".quillmarsh/config.toml": (os.path.relpath(victim / ".cargo" / "config.toml",
                                                             repo / ".quillmarsh"), out),
                 ".gitignore": (os.path.relpath(victim / "notes.txt", repo), out),
                 "keys": (victim / ".ssh", out),
                 "git-config": (".git/config", into_git),
                 "hooks": (".git", into_git),
                 "main-link.py": ("src/main.py", None),
                 "src-again": ("../repo/src", None)}
        if os.geteuid() == 0:
            # Another user's file, which only root could read.
            theirs = self.tmp / "theirs.txt"
            theirs.write_bytes(b"SECRET of another user\n")
            os.chown(theirs, 4242, 4242)
            theirs.chmod(0o600)
            links["shared.txt"] = (theirs, out)
        for name, (target, _) in links.items():
            os.symlink(target, repo / name)
        result = self.push("repo")
        self.assertQm(result, 0, stdout=self.summary(3, 1, 1, 12), stderr="".join(
            f"skipping repo/{name}: {why}\n" for name, (_, why) in sorted(links.items()) if why))
        files = self.repo.commits[-1]["body"]["files"]
        self.assertEqual([f["path"] for f in files], ["repo/main-link.py", "repo/src/main.py", "repo/src-again/main.py"])
        for f in files:
            self.assertEqual(b"".join(self.git.chunks[c["hash"]] for c in f["chunks"]), b"print('hi')\n")
        for request in self.fake.requests:
            self.assertNotIn(b"SECRET", request.body or b"")

    def test_a_tree_deeper_than_a_path_the_system_takes_whole(self):
        """Folders nested past what one path may name (4096 bytes): each file is pushed under
        its whole repository path, which git holds; a link down there that leads back up to a
        file of the pushed folder is pushed, one that leads out of it is not. The walk holds
        few descriptors: 16 are enough, as they were for a walk by paths."""
        self.write("deep/top.txt", b"top\n")
        self.write("outside.txt", b"SECRET\n")
        levels, name = 120, "Q" * 40
        below = deep_folders(self.work / "deep", levels, name, {
            "deep.txt": b"deep\n", "up.txt": "../" * levels + "top.txt",
            "out.txt": "../" * (levels + 1) + "outside.txt"})
        self.assertGreater(len(f"deep/{below}/deep.txt"), 4096)
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))  # noqa: E731
        proc = subprocess.run(self.qm_argv("git", "push", "--repo", "demo", "deep"), cwd=self.work,
                              env=self.env(), capture_output=True, preexec_fn=limit, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, (
            f"skipping deep/{below}/out.txt: symbolic link leads outside the pushed folder\n")))
        pushed = {f["path"]: b"".join(self.git.chunks[c["hash"]] for c in f["chunks"])
                  for f in self.repo.commits[-1]["body"]["files"]}
        self.assertEqual(pushed, {f"deep/{below}/deep.txt": b"deep\n", f"deep/{below}/up.txt": b"top\n",
                                  "deep/top.txt": b"top\n"})
        self.assertIsNone(git_refusal(pushed, str(self.tmp / "oracle")))

    def test_each_chunk_goes_once_however_often_it_occurs(self):
        """One chunk over and over (9 MiB of zeros is 288 chunks of 32 KiB, all one), and two
        copies of a large new file: each chunk is uploaded once and the summary counts it so."""
        big = self.random_bytes(9 * MiB)
        cases = [("one chunk over and over", {"zeros.bin": bytes(9 * MiB)}, 1, 32768),
                 ("two copies of a large file", {"a.bin": big, "b.bin": big}, None, len(big))]
        for name, tree, chunks, unique in cases:
            with self.subTest(name):
                self.git.chunks.clear()
                self.fake.clear_requests()
                d = self.work / name.replace(" ", "_")
                for rel, data in tree.items():
                    self.write(f"{d.name}/{rel}", data)
                result = self.push(*sorted(f"{d.name}/{rel}" for rel in tree))
                self.assertEqual(result.status, 0, result.err)
                files = self.repo.commits[-1]["body"]["files"]
                distinct = {c["hash"] for f in files for c in f["chunks"]}
                if chunks is not None:
                    self.assertEqual(len(distinct), chunks)
                sent = [h for u in self.uploads() for h, _ in records(u.body)]
                self.assertEqual(sorted(sent), sorted(distinct))
                self.assertEqual(sum(len(u.body) for u in self.uploads()), unique + 36 * len(distinct))
                self.assertQm(result, 0, stderr="", stdout=self.summary(len(tree), len(distinct), len(distinct), unique))
                for rel, data in tree.items():
                    self.assertEqual(self.git.file_bytes(DEFAULT_PROJECT, "demo", rel), data)

    def test_failed_push_clears_its_spinner(self):
        self.write("f.txt", b"x")
        term = self.qm_tmux("git", "push", "--repo", "demo", "--expect-oid", "c" * 40, "f.txt", width=200)
        self.assertEqual(term.wait_exit(), 1)
        lines = [line for line in term.capture(history=True).splitlines() if line.strip()]
        self.assertEqual(lines, ['Error: Server error: 409 Conflict - {"message": "branch main is at no commit, '
                                 'not ' + "c" * 40 + '"}'])

    def test_bad_session_parameters(self):
        self.git.cdc = (63, 256, 1024)
        self.write("f.txt", b"x")
        self.assertQm(self.push("f.txt"), 1, stdout="",
                      stderr="Error: Client error: chunking failed: minimum chunk size 63 is below 64\n")
        self.assertEqual(self.uploads(), [])


if __name__ == "__main__":
    unittest.main()
