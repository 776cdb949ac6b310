"""qm git clone: fast clone from prebuilt pack artifacts, checked with the real git."""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
import zlib
from pathlib import Path

from qmtest import DEFAULT_ORG, DEFAULT_TOKEN, QmTestCase

from fake.fastclone import build_fixture_repo  # noqa: E402  (the path is qmtest's)
from fake.fastclone import git as fixture_git  # noqa: E402

PROJECT = "proj-1"


def git(cwd: Path, *args: str) -> str:
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout


def cache_kinds(cache: Path) -> list[str]:
    """What the cache holds: the suffix of each file, and its lock by name."""
    return sorted(p.name if p.name == ".lock" else p.suffix for p in cache.iterdir())


def object_mode() -> int:
    """The mode git gives packs, indexes and loose objects under this process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o444 & ~mask


class GitCloneTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.cache = self.work / "cache"

    def clone(self, *args: str, dest: str = "out", debug: bool = False):
        return self.run_qm(*(["--debug"] if debug else []), "git", "clone", "demo", dest,
                           "--cache-dir", str(self.cache), *args, cwd=self.work)

    def artifact_gets(self, suffix: str = "") -> list:
        return [r for r in self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/artifacts/{{name}}")
                if r.path.endswith(suffix)]

    def assert_healthy_clone(self, repo, dest: Path) -> None:
        git(dest, "fsck", "--full", "--strict")
        self.assertEqual(git(dest, "status", "--porcelain"), "")
        for ref in repo.manifest["refs"]:
            name = ref["name"]
            local = name.replace("refs/heads/", "refs/remotes/origin/", 1)
            self.assertEqual(git(dest, "rev-parse", local).strip(), ref["oid"].lower(), name)
        self.assertEqual(git(dest, "rev-parse", "HEAD").strip(),
                         git(repo.source, "rev-parse", "main").strip())
        self.assertEqual(git(dest, "symbolic-ref", "HEAD").strip(), "refs/heads/main")
        self.assertEqual(git(dest, "describe", "main~3").strip(), "v1.0")
        self.assertEqual(git(dest, "config", "branch.main.remote").strip(), "origin")
        self.assertEqual(git(dest, "config", "branch.main.merge").strip(), "refs/heads/main")
        self.assertEqual(git(dest, "config", "remote.origin.url").strip(),
                         f"{self.fake.url}/{PROJECT}/demo")
        self.assertEqual((dest / "big.bin").read_bytes(),
                         (repo.source / "big.bin").read_bytes())

    def test_clone_is_a_healthy_repository_and_the_cache_is_reused(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        first = self.clone()
        self.assertEqual(first.status, 0, first.err)
        self.assertRegex(first.out, r"^cloned demo installed 1 pack\(s\), 1 loose blob\(s\), "
                                    r"downloaded \d+\.\d\d MiB, reused 0\.00 MiB\n$")
        self.assertIn(f"installing objects into out\n", first.err)
        self.assert_healthy_clone(repo, self.work / "out")
        packed = (self.work / "out" / ".git" / "packed-refs").read_text().splitlines()
        self.assertEqual(packed[0], "# pack-refs with: sorted")
        self.assertEqual(packed[1:], sorted(packed[1:], key=lambda l: l.split(" ", 1)[1].encode()))
        # The credential went with every request to the repository's origin.
        for req in self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/{{rest:path}}"):
            self.assertTrue(req.header("Authorization", "").startswith("Basic "))

        self.fake.clear_requests()
        second = self.clone(dest="again")
        self.assertEqual(second.status, 0, second.err)
        self.assertIn("downloaded 0.00 MiB", second.out)
        self.assertEqual(self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/artifacts/{{name}}"), [])
        self.assert_healthy_clone(repo, self.work / "again")

    def test_links_planted_in_the_cache_are_never_followed(self):
        """A link at a cache entry's name counts as absent: nothing is written through it,
        not on a failed download nor on a resume, and only regular files reach .git."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        pack_id = repo.manifest["packs"][0]["pack_id"]
        blob_oid = repo.manifest["large_blobs"][0]["oid"]
        outside = self.work / "outside"
        outside.mkdir()
        victim = b"the user's own data\n" * 100_000
        (outside / "victim").write_bytes(victim)
        self.cache.mkdir()
        planted = {f"pack-{pack_id}.pack.partial": outside / "victim",
                   f"pack-{pack_id}.idx.partial": outside / "created-idx",
                   f"pack-{pack_id}.idx": outside / "final-idx",
                   f"blob-{blob_oid}.loose": outside / "victim"}
        for name, target in planted.items():
            os.symlink(target, self.cache / name)

        # The pack download fails after 600 bytes: nothing outside is truncated or created.
        repo.cut_after["pack"] = 600
        self.assertEqual(self.clone().status, 1)
        self.assertEqual((outside / "victim").read_bytes(), victim)
        self.assertEqual(sorted(p.name for p in outside.iterdir()), ["victim"])
        # The resume appends to the cache's own partial file, not to the link's target.
        for name in planted:
            if (self.cache / name).is_symlink():
                continue
            self.assertTrue((self.cache / name).is_file(), name)
        first = self.clone()
        self.assertEqual(first.status, 0, first.err)
        self.assertEqual((outside / "victim").read_bytes(), victim)
        self.assertEqual(sorted(p.name for p in outside.iterdir()), ["victim"])
        self.assert_healthy_clone(repo, self.work / "out")
        git_dir = self.work / "out" / ".git"
        for path in (git_dir / "objects").rglob("*"):
            self.assertFalse(path.is_symlink(), path)
        # The cache holds regular files only, with git's modes for objects (the cache's
        # folder keeps them private), and its lock private to the user.
        for path in self.cache.iterdir():
            self.assertFalse(path.is_symlink(), path)
            mode = 0o600 if path.name == ".lock" else object_mode()
            self.assertEqual(path.stat().st_mode & 0o777, mode, path)

        # A valid artifact behind a link is not reused either: it is fetched anew.
        pack = self.cache / f"pack-{pack_id}.pack"
        shutil.copy(pack, outside / "copy.pack")
        pack.unlink()
        os.symlink(outside / "copy.pack", pack)
        self.fake.clear_requests()
        again = self.clone(dest="again")
        self.assertEqual(again.status, 0, again.err)
        self.assertEqual(len(self.artifact_gets(".pack")), 1)
        self.assertFalse(pack.is_symlink())
        self.assertFalse((self.work / "again" / ".git" / "objects" / "pack" / pack.name).is_symlink())

    def test_a_partial_file_with_a_second_name_is_not_written(self):
        """A partial download that is also another file's name (a hard link) would be
        resumed (appended to) or started over (truncated) in that file: it is set aside."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        pack_id = repo.manifest["packs"][0]["pack_id"]
        self.cache.mkdir(mode=0o700)
        partial = self.cache / f"pack-{pack_id}.pack.partial"
        for name, size in (("shorter than the pack: resumed", 50),
                           ("longer than the pack: started over", 5_000_000)):
            with self.subTest(name):
                victim = self.work / f"victim-{size}"
                data = os.urandom(size)
                victim.write_bytes(data)
                shutil.rmtree(self.cache)
                self.cache.mkdir(mode=0o700)
                os.link(victim, partial)
                dest = f"out-{size}"
                result = self.clone(dest=dest)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(victim.read_bytes(), data)
                self.assertEqual(victim.stat().st_nlink, 1)
                self.assert_healthy_clone(repo, self.work / dest)

    def test_a_new_cache_is_private_and_another_users_entries_are_not_reused(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        self.cache = self.work / "new" / "cache"
        first = self.clone()
        self.assertEqual(first.status, 0, first.err)
        self.assertEqual(self.cache.stat().st_mode & 0o777, 0o700)
        self.assertEqual(cache_kinds(self.cache), [".idx", ".lock", ".loose", ".pack"])
        for path in self.cache.iterdir():
            mode = 0o600 if path.name == ".lock" else object_mode()
            self.assertEqual(path.stat().st_mode & 0o777, mode, path)
        if os.geteuid() != 0:
            return  # giving a file away takes root
        for path in self.cache.iterdir():
            os.chown(path, 65534, 65534)
        self.fake.clear_requests()
        again = self.clone(dest="again")
        self.assertEqual(again.status, 0, again.err)
        self.assertEqual(len(self.artifact_gets()), 3)
        for path in self.cache.iterdir():
            self.assertEqual(path.stat().st_uid, 0, path)
        self.assert_healthy_clone(repo, self.work / "again")

    def test_git_gets_only_its_standard_descriptors(self):
        """Every git the clone starts lists the descriptors it inherited: none beyond the
        standard three, though qm holds its connection to the server meanwhile."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        log = self.work / "fds.log"
        real_git = shutil.which("git")
        (bin_dir / "git").write_text(
            "#!/bin/sh\n"
            "for f in /proc/$$/fd/*; do\n"
            "  n=${f##*/}\n"
            "  if [ \"$n\" -gt 2 ] && [ -e \"$f\" ]; then echo \"git $1: $n -> $(readlink \"$f\")\" >> \"$FD_LOG\"; fi\n"
            "done\n"
            "echo \"git $1\" >> \"$FD_LOG.runs\"\n"
            f"exec {real_git} \"$@\"\n")
        (bin_dir / "git").chmod(0o755)
        result = self.run_qm("git", "clone", "demo", "out", "--cache-dir", str(self.cache), cwd=self.work,
                             env={"PATH": f"{bin_dir}:{os.environ['PATH']}", "FD_LOG": str(log)})
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("git init", Path(f"{log}.runs").read_text())
        # The shell holds its script open; anything else was inherited.
        inherited = [line for line in (log.read_text().splitlines() if log.exists() else [])
                     if not line.endswith(f"-> {bin_dir / 'git'}")]
        self.assertEqual(inherited, [])
        self.assert_healthy_clone(repo, self.work / "out")

    def test_terminal_shows_only_the_notice_and_the_summary(self):
        # The spinner and the byte bar are drawn in place and gone once the clone is done.
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        term = self.qm_tmux("git", "clone", "demo", "out", "--cache-dir", str(self.cache), width=200)
        self.assertEqual(term.wait_exit(timeout=60), 0, term.capture(history=True))
        lines = [line for line in term.capture(history=True).splitlines() if line.strip()]
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], "installing objects into out")
        self.assertRegex(lines[1], r"^cloned demo installed 1 pack\(s\), 1 loose blob\(s\), "
                                   r"downloaded \d+\.\d\d MiB, reused 0\.00 MiB$")
        self.assert_healthy_clone(repo, self.work / "out")

        # A failure before the first download leaves only the report.
        term = self.qm_tmux("git", "clone", "demo", "out", "--cache-dir", str(self.cache), width=200)
        self.assertEqual(term.wait_exit(timeout=60), 1)
        lines = [line for line in term.capture(history=True).splitlines() if line.strip()]
        self.assertEqual(lines, ["Error: destination directory is not empty: out"])

    def test_no_checkout_and_default_destination(self):
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        result = self.run_qm("git", "clone", "https://elsewhere.example/x/demo.git", "--no-checkout",
                             "--cache-dir", str(self.cache), cwd=self.work)
        self.assertEqual(result.status, 0, result.err)
        dest = self.work / "demo"
        self.assertEqual(sorted(p.name for p in dest.iterdir()), [".git"])
        git(dest, "fsck", "--full", "--strict")

    def test_no_default_cache_without_a_real_home(self):
        # A relative HOME would put the artifact cache into the working tree; with no cache
        # folder named, nothing is asked of the platform and nothing is written.
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        self.fake.auth.add_api_key("k1", organization_id=DEFAULT_ORG, project_id="proj-1")
        result = self.run_qm("git", "clone", "demo", "out", cwd=self.work,
                             env={"HOME": "home", "XDG_CACHE_HOME": "cache",
                                  "QUILLMARSH_API_KEY": "k1"})
        self.assertEqual((result.status, result.err),
                         (1, "Error: cannot determine the home directory; set HOME\n"))
        self.assertEqual(list(self.work.iterdir()), [])
        # The key is looked at; no credential is minted, nothing downloaded.
        self.assertEqual([r.path for r in self.fake.requests], ["/platform/v1/keys/introspect"])
        # An absolute XDG_CACHE_HOME is a cache folder of its own.
        result = self.run_qm("git", "clone", "demo", "out", cwd=self.work,
                             env={"HOME": "home", "XDG_CACHE_HOME": str(self.cache),
                                  "QUILLMARSH_API_KEY": "k1"})
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue((self.cache / "quillmarsh" / "git-fast-clone").is_dir())
        # An empty cache folder name is no name for the working folder.
        result = self.run_qm("git", "clone", "demo", "other", "--cache-dir", "", cwd=self.work,
                             env={"QUILLMARSH_API_KEY": "k1"})
        self.assertEqual(result.err, "Error: --cache-dir must not be empty\n")
        self.assertNotEqual(result.status, 0)
        self.assertFalse((self.work / "other").exists())
        self.assertEqual([p.name for p in self.work.iterdir() if p.is_file()], [])

    def test_a_umask_without_the_owners_bits_breaks_nothing(self):
        """A user whose umask takes their own bits (277, 777) and who has no ~/.cache yet:
        the clone works, the folders made on the way to the cache are 0700 (not 0500 or 000,
        which would break every other program that uses ~/.cache), and everything the clone
        makes keeps the owner's bits and loses the others', so the next clone reuses the cache
        and git works in the repository. git itself fails to clone under such a umask."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        uid = 4242
        self.tmp.chmod(0o755)
        for path in (self.home, self.work, *self.home.rglob("*")):
            os.chown(path, uid, uid)

        def as_user(mask: str, *argv: str) -> subprocess.CompletedProcess:
            return subprocess.run(["sh", "-c", f'umask {mask}; exec "$0" "$@"', *argv],
                                  user=uid, group=uid, extra_groups=[], cwd=self.work,
                                  env=self.env(), capture_output=True, text=True, timeout=120)

        cache = self.home / ".cache"
        for mask in ("277", "777"):
            with self.subTest(umask=mask):
                for dest in ("first", "again"):
                    result = as_user(mask, *self.qm_argv("git", "clone", "demo", dest))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # Folders the owner's alone, files the owner may read, none anyone else's.
                    for path in [self.work / dest, *(self.work / dest).rglob("*")]:
                        mode = path.stat().st_mode & 0o777
                        if path.is_dir():
                            self.assertEqual(mode, 0o700, path)
                        else:
                            self.assertEqual(mode & 0o477, 0o400, path)
                    self.assertIn(f"reused 0.00 MiB" if dest == "first" else "downloaded 0.00 MiB",
                                  result.stdout)
                    # git under that umask would write its index refreshed with mode 000.
                    git_status = as_user("077", "git", "-C", dest, "status", "--porcelain")
                    self.assertEqual((git_status.returncode, git_status.stdout), (0, ""),
                                     git_status.stderr)
                for folder in (cache, cache / "quillmarsh", cache / "quillmarsh" / "git-fast-clone"):
                    self.assertEqual(folder.stat().st_mode & 0o7777, 0o700, folder)
                for entry in (cache / "quillmarsh" / "git-fast-clone").iterdir():
                    self.assertEqual(entry.stat().st_mode & 0o777,
                                     0o600 if entry.name == ".lock" else 0o400, entry)
                subprocess.run(["rm", "-rf", str(cache), str(self.work / "first"),
                                str(self.work / "again")], check=True)

    def test_cut_download_resumes_with_a_range(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.cut_after["pack"] = 600
        first = self.clone()
        self.assertEqual(first.status, 1)
        partial = list(self.cache.glob("*.pack.partial"))
        self.assertEqual(len(partial), 1)
        self.assertEqual(partial[0].stat().st_size, 600)
        self.assertFalse((self.work / "out").exists())
        self.fake.clear_requests()
        second = self.clone()
        self.assertEqual(second.status, 0, second.err)
        pack_gets = [r for r in self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/artifacts/{{name}}")
                     if r.path.endswith(".pack")]
        self.assertEqual([r.header("Range") for r in pack_gets], ["bytes=600-"])
        self.assert_healthy_clone(repo, self.work / "out")

    def test_a_range_reply_for_another_offset_restarts_the_download(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.cut_after["pack"] = 600
        self.assertEqual(self.clone().status, 1)
        repo.range_mode = "bad-range"
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        pack_gets = [r.header("Range") for r in self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/artifacts/{{name}}")
                     if r.path.endswith(".pack")]
        self.assertEqual(pack_gets[-2:], ["bytes=600-", None])
        self.assert_healthy_clone(repo, self.work / "out")

    def test_416_keeps_the_partial_file(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.cut_after["pack"] = 600
        self.clone()
        repo.range_mode = "416"
        result = self.clone()
        self.assertEqual(result.status, 1)
        self.assertIn("(resume from 600) failed with 416 Range Not Satisfiable", result.err)
        self.assertEqual(next(self.cache.glob("*.pack.partial")).stat().st_size, 600)
        self.assertFalse((self.work / "out").exists())

    def test_corrupt_pack_is_refused_and_removed(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.corrupt_pack = True
        result = self.clone()
        self.assertEqual(result.status, 1)
        self.assertIn("Error: validate artifact from", result.err)
        self.assertEqual(list(self.cache.glob("pack-*")), [])
        self.assertFalse((self.work / "out").exists())

    def packed_object(self, repo, rev: str) -> tuple[int, int]:
        """Offset and packed size, in the fixture's pack, of the object `rev` names."""
        oid = git(repo.source, "rev-parse", rev).strip()
        pack_id = repo.manifest["packs"][0]["pack_id"]
        inspect = self.tmp / "inspect"
        inspect.mkdir(exist_ok=True)
        (inspect / "p.pack").write_bytes(repo.artifacts[f"{pack_id}.pack"].data)
        (inspect / "p.idx").write_bytes(repo.artifacts[f"{pack_id}.idx"].data)
        for line in git(inspect, "verify-pack", "-v", "p.idx").splitlines():
            parts = line.split()
            if parts and parts[0] == oid:
                return int(parts[4]), int(parts[3])
        raise AssertionError(f"{rev} is not in the pack")

    def test_a_damaged_cached_pack_is_fetched_again(self):
        """One bit flipped in the cached pack, in an object that only history holds or one the
        checkout holds: the pack is hashed whole before reuse, so it is fetched again and the
        clone is one git finds sound."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        self.assertEqual(self.clone(dest="first").status, 0)
        pack = self.cache / f"pack-{repo.manifest['packs'][0]['pack_id']}.pack"
        for i, rev in enumerate(("main~5:README.md", "main:README.md")):
            with self.subTest(rev):
                offset, size = self.packed_object(repo, rev)
                data = bytearray(pack.read_bytes())
                data[offset + size - 2] ^= 0x01
                mode = pack.stat().st_mode
                pack.chmod(0o600)
                pack.write_bytes(bytes(data))
                pack.chmod(mode)
                self.fake.clear_requests()
                result = self.clone(dest=f"again-{i}")
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(len(self.artifact_gets(".pack")), 1)
                self.assert_healthy_clone(repo, self.work / f"again-{i}")

    def test_a_pack_git_refuses_is_dropped_from_the_cache(self):
        """A pack whose checksums hold but which holds a damaged object (the service's own
        fault) passes every check of the download; git refuses it at the checkout. Its cache
        entry goes, so that the next clone fetches it afresh instead of failing on it."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        pack = repo.manifest["packs"][0]
        offset, size = self.packed_object(repo, "main:README.md")
        bad = bytearray(repo.artifacts[f"{pack['pack_id']}.pack"].data)
        bad[offset + size - 2] ^= 0x01
        bad[-20:] = hashlib.sha1(bad[:-20]).digest()
        idx = bytearray(repo.artifacts[f"{pack['pack_id']}.idx"].data)
        idx[-40:-20] = bad[-20:]
        idx[-20:] = hashlib.sha1(idx[:-20]).digest()
        repo.artifacts[f"{pack['pack_id']}.pack"].data = bytes(bad)
        repo.artifacts[f"{pack['pack_id']}.idx"].data = bytes(idx)
        pack["pack_hash"] = bad[-20:].hex()
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.fake.clear_requests()
                result = self.clone()
                self.assertEqual(result.status, 1)
                self.assertIn("Error: git reset --hard -q HEAD failed in out:", result.err)
                self.assertEqual(len(self.artifact_gets(".pack")), 1)
                self.assertEqual(cache_kinds(self.cache), [".lock", ".loose"])
                self.assertFalse((self.work / "out").exists())

    def test_manifest_refusals_before_anything_is_written(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        good = repo.manifest
        cases = [
            ({**good, "head": "config"}, 'fast-clone manifest has an invalid head "config"'),
            ({**good, "refs": good["refs"] + [{"name": "config", "oid": good["refs"][0]["oid"]}]},
             'fast-clone manifest has an invalid ref name "config"'),
            ({**good, "refs": [{"name": "refs/heads/main", "oid": good["refs"][0]["oid"][:39] + "\n"}]},
             "fast-clone manifest ref refs/heads/main has a bad oid"),
            ({**good, "version": 2}, "unsupported fast-clone manifest version 2"),
            ({**good, "head": "refs/heads/gone"},
             "fast-clone manifest head refs/heads/gone is not one of its refs"),
            ({**good, "head": "refs/tags/gone"},
             "fast-clone manifest head refs/tags/gone is not one of its refs"),
        ]
        for doc, message in cases:
            with self.subTest(message):
                repo.manifest_override = doc
                result = self.clone()
                self.assertEqual(result.status, 1)
                self.assertIn(message, result.err)
                self.assertFalse((self.work / "out").exists())
                self.assertFalse(self.cache.exists() and any(self.cache.iterdir()))

    def test_upper_case_blob_oid_installs_under_the_lower_case_path(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo", blob_oid_case="upper")
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        oid = repo.manifest["large_blobs"][0]["oid"]
        self.assertTrue((self.work / "out/.git/objects" / oid[:2].lower() / oid[2:].lower()).exists())
        self.assert_healthy_clone(repo, self.work / "out")

    def test_other_origin_never_gets_the_credential(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.redirect_to_second = {"pack"}
        repo.absolute_on_second = {"idx"}
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        second = self.fake.fastclone.second_requests
        self.assertEqual(sorted(r.path.rsplit(".", 1)[1] for r in second), ["idx", "pack"])
        for req in second:
            self.assertIsNone(req.header("Authorization"))
        self.assert_healthy_clone(repo, self.work / "out")

    def test_pruning_keeps_the_cache_within_its_limit(self):
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        self.cache.mkdir(parents=True)
        for i, name in enumerate(["pack-old.pack", "pack-old.idx", "blob-old.loose"]):
            path = self.cache / name
            path.write_bytes(b"x" * 1000)
            os.utime(path, (1000 + i, 1000 + i))
        result = self.clone("--cache-max-bytes", "1")
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(", pruned 0.00 MiB/3 file(s)\n", result.out)
        self.assertEqual(cache_kinds(self.cache), [".idx", ".lock", ".loose", ".pack"])
        git(self.work / "out", "fsck", "--full", "--strict")

    def test_a_directory_at_a_cache_entry_s_name_goes(self):
        """A directory where a cache file belongs (at an artifact's, a download's or the lock's
        name, empty or not) is unusable like a link or another user's file: it goes, without
        anything its links lead to, and the clone puts the file in its place."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        pack_id = repo.manifest["packs"][0]["pack_id"]
        blob_oid = repo.manifest["large_blobs"][0]["oid"]
        outside = self.work / "outside"
        outside.mkdir()
        (outside / "kept").write_text("the user's own\n")
        names = [f"pack-{pack_id}.pack", f"pack-{pack_id}.idx", f"blob-{blob_oid}.loose",
                 f"pack-{pack_id}.pack.partial", ".lock"]
        for i, name in enumerate(names):
            for filled in (False, True):
                with self.subTest(name, filled=filled):
                    shutil.rmtree(self.cache, ignore_errors=True)
                    planted = self.cache / name
                    planted.mkdir(parents=True)
                    if filled:
                        (planted / "sub").mkdir()
                        (planted / "sub" / "file").write_text("x")
                        os.symlink(outside, planted / "link")
                    dest = f"out-{i}-{int(filled)}"
                    result = self.clone(dest=dest)
                    self.assertEqual(result.status, 0, result.err)
                    self.assert_healthy_clone(repo, self.work / dest)
                    # A download's file becomes its artifact.
                    self.assertEqual(planted.is_file(), not name.endswith(".partial"), planted)
                    self.assertEqual(cache_kinds(self.cache), [".idx", ".lock", ".loose", ".pack"])
                    self.assertEqual([p.name for p in outside.iterdir()], ["kept"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run qm as another user")
    def test_a_full_cache_that_takes_no_lock_file_is_still_reused(self):
        # A cache the user filled and then made read-only takes no lock file; it is used as it
        # was before caches were locked.
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        nobody = 65534
        os.chmod(self.tmp, 0o755)
        for path in [self.home, *self.home.rglob("*"), self.work]:
            os.chown(path, nobody, nobody)
        as_nobody = ["setpriv", "--reuid", str(nobody), "--regid", str(nobody), "--clear-groups"]

        def clone(dest):
            return self.run_program([*as_nobody, *self.qm_argv(
                "git", "clone", "demo", dest, "--cache-dir", str(self.cache))], cwd=self.work)

        first = clone("first")
        self.assertEqual(first.status, 0, first.err)
        (self.cache / ".lock").unlink()
        os.chmod(self.cache, 0o500)
        second = clone("second")
        self.assertEqual(second.status, 0, second.err)
        self.assertIn("downloaded 0.00 MiB", second.out)
        self.assertFalse((self.cache / ".lock").exists())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run qm as another user")
    def test_a_destination_git_would_not_trust_is_refused_before_any_download(self):
        """An existing empty folder of another user's: git works in a repository there only
        when its safe.directory setting trusts it (or, for root, when sudo was run by the
        folder's owner). Whatever git decides for a repository made there by the same user with
        the same settings, qm decides too, before it fetches anything."""
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        nobody = 65534
        as_nobody = ["setpriv", "--reuid", str(nobody), "--regid", str(nobody), "--clear-groups"]
        os.chmod(self.tmp, 0o755)
        git_config = self.tmp / "gitconfig"
        cases = [
            # (case, run as nobody, git's global settings, extra environment)
            ("no setting", True, "", {}),
            ("every folder trusted", True, "[safe]\n\tdirectory = *\n", {}),
            ("this folder trusted on git's command line", True, "",
             {"GIT_CONFIG_PARAMETERS": "'safe.directory'='{real}'"}),
            ("trust taken back by an empty value", True, "[safe]\n\tdirectory = *\n\tdirectory =\n", {}),
            ("another folder trusted", True, "[safe]\n\tdirectory = {real}-other\n", {}),
            ("root in a folder of nobody's", False, "", {}),
            ("root through sudo by the folder's owner", False, "", {"SUDO_UID": str(nobody)}),
        ]
        for i, (case, nobody_runs, settings, extra) in enumerate(cases):
            with self.subTest(case):
                owner = 0 if nobody_runs else nobody
                runner = nobody if nobody_runs else 0
                # The settings and credentials must be the running user's own (or root's).
                for path in [self.home, *self.home.rglob("*"), self.work]:
                    os.chown(path, runner, runner)
                folders = []
                for name in (f"theirs-{i}", f"oracle-{i}"):
                    folder = self.work / name
                    folder.mkdir()
                    os.chown(folder, owner, owner)
                    folder.chmod(0o777)
                    folders.append(folder)
                dest, oracle = folders
                prefix = as_nobody if nobody_runs else []

                def environment(folder: Path) -> dict[str, str]:
                    real = os.path.realpath(folder)
                    git_config.write_text(settings.format(real=real))
                    return {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": str(git_config),
                            **{k: v.format(real=real) for k, v in extra.items()}}

                # git's own answer, for a repository made alike in the same kind of folder.
                oracle_env = environment(oracle)
                self.run_program([*prefix, "git", "init", "-q", str(oracle)], env=oracle_env)
                trusted = self.run_program([*prefix, "git", "-C", str(oracle), "rev-parse", "--git-dir"],
                                           env=oracle_env)
                self.fake.clear_requests()
                result = self.run_program([*prefix, *self.qm_argv("git", "clone", "demo", str(dest),
                                                                  "--cache-dir", str(self.work / f"cache-{i}"))],
                                          env=environment(dest))
                if trusted.status == 0:
                    self.assertEqual(result.status, 0, result.err)
                    git(dest, "-c", "safe.directory=*", "fsck", "--full", "--strict")
                    continue
                self.assertIn("dubious ownership", trusted.err)
                self.assertQm(result, 1, "", f"Error: destination directory {dest} is owned by another "
                              f"user (uid {owner}), so git would refuse to work in a repository there "
                              "(see safe.directory in `git help config`); clone into a folder of your own\n")
                self.assertEqual(self.fake.requests_to("GET", f"/{PROJECT}/demo/fast/clone-manifest"), [])
                self.assertEqual(self.artifact_gets(), [])
                self.assertEqual(list(dest.iterdir()), [])

    def test_destination_that_is_not_empty(self):
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        (self.work / "out").mkdir()
        (self.work / "out" / ".hidden").write_text("x")
        result = self.clone()
        self.assertEqual(result.status, 1)
        self.assertIn("destination directory is not empty: out", result.err)

    def test_a_failed_clone_never_shows_the_api_urls_password(self):
        """The repository's URL comes from the API URL, user information and all; messages
        show it without, with and without the debug report: a manifest that is not there, and
        a git that fails to record the URL as the origin's."""
        url = self.fake.url.replace("://", "://u:s3cr3t-pw@", 1)
        self.fake.fastclone.add_fixture(PROJECT, "demo")
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        failing_git = bin_dir / "git"
        failing_git.write_text(f"""#!/bin/sh
if [ "$1" = config ]; then echo "error: could not lock config file" >&2; exit 255; fi
exec '{shutil.which("git")}' "$@"
""")
        failing_git.chmod(0o755)
        cases = [("missing", None, f"GET {self.fake.url}/{PROJECT}/missing/fast/clone-manifest failed with 404"),
                 ("demo", f"{bin_dir}:{os.environ.get('PATH', '')}",
                  f"Error: git config remote.origin.url {self.fake.url}/{PROJECT}/demo failed in out:\n"
                  "error: could not lock config file\n")]
        for repo, path, message in cases:
            for debug in (False, True):
                with self.subTest(repo=repo, debug=debug):
                    env = {"QUILLMARSH_API_URL": url, "QUILLMARSH_PAT": DEFAULT_TOKEN,
                           "QUILLMARSH_ORGANIZATION_ID": DEFAULT_ORG, "QUILLMARSH_PROJECT_ID": PROJECT,
                           "QUILLMARSH_DEBUG": "true" if debug else None, "PATH": path}
                    result = self.run_qm("git", "clone", repo, "out", "--cache-dir", str(self.cache),
                                         cwd=self.work, env=self.env(env))
                    self.assertEqual(result.status, 1, result.err)
                    self.assertIn(message, result.err)
                    self.assertNotIn("s3cr3t", result.err + result.out)
                    self.assertFalse((self.work / "out").exists())

    def test_a_tag_head_gives_a_detached_head_at_its_commit(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        for tag in ("refs/tags/v1.0", "refs/tags/light"):  # annotated, lightweight
            with self.subTest(tag):
                repo.manifest["head"] = tag
                dest = self.work / tag.rsplit("/", 1)[1]
                result = self.clone(dest=dest.name)
                self.assertEqual(result.status, 0, result.err)
                git(dest, "fsck", "--full", "--strict")
                self.assertEqual(git(dest, "rev-parse", "HEAD"),
                                 git(repo.source, "rev-parse", tag + "^{commit}"))
                self.assertEqual((dest / ".git" / "HEAD").read_text(),
                                 git(repo.source, "rev-parse", tag + "^{commit}"))
                self.assertEqual(git(dest, "status", "--porcelain"), "")
                self.assertEqual(git(dest, "config", "--get-regexp", "^branch\\.|^remote\\.").splitlines(),
                                 [f"remote.origin.url {self.fake.url}/{PROJECT}/demo",
                                  "remote.origin.fetch +refs/heads/*:refs/remotes/origin/*"])

    def test_a_cached_blob_that_git_would_refuse_is_fetched_again(self):
        """Bytes after the stream, or a stream cut inside its closing checksum (every byte of
        the blob still inflates): git calls either object corrupt, so neither is reused."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        self.assertEqual(self.clone().status, 0)
        (cached,) = self.cache.glob("blob-*.loose")
        good = cached.read_bytes()
        cases = [("bytes after its stream", good + b"garbage")]
        cases += [(f"its last {n} bytes cut", good[:-n]) for n in (1, 2, 3, 4)]
        for i, (name, damaged) in enumerate(cases):
            with self.subTest(name):
                cached.chmod(0o644)
                cached.write_bytes(damaged)
                self.fake.clear_requests()
                dest = f"again-{i}"
                result = self.clone(dest=dest)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(len(self.artifact_gets(".blob")), 1)
                self.assertEqual(self.artifact_gets(".pack") + self.artifact_gets(".idx"), [])
                stream = zlib.decompressobj()
                stream.decompress(cached.read_bytes())
                self.assertTrue(stream.eof)
                self.assertEqual(stream.unused_data, b"")
                self.assert_healthy_clone(repo, self.work / dest)

    def test_a_body_longer_than_declared_is_cut_off_and_dropped(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        sizes = {"pack": repo.manifest["packs"][0]["pack_bytes"],
                 "idx": repo.manifest["packs"][0]["idx_bytes"],
                 "blob": repo.manifest["large_blobs"][0]["bytes"]}
        for kind, message in (("pack", "downloaded more than {} bytes from "),
                              ("idx", "downloaded more than {} bytes from "),
                              ("blob", ", expected {}\n")):
            with self.subTest(kind):
                repo.endless = {kind}
                result = self.clone()
                self.assertEqual(result.status, 1)
                self.assertIn(message.format(sizes[kind]), result.err)
                # Stopped at once: what the server got out is what socket buffers hold.
                self.assertLess(repo.endless_sent[kind], 32 << 20)
                cached = "blob-" if kind == "blob" else f".{kind}"
                left = [p.name for p in self.cache.iterdir() if cached in p.name]
                self.assertEqual(left, [])
                self.assertFalse((self.work / "out").exists())
        repo.endless = set()
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        self.assert_healthy_clone(repo, self.work / "out")

    def test_a_ref_whose_object_is_missing_fails_and_removes_what_the_run_made(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        good = repo.manifest
        first = good["refs"][0]
        (self.work / "empty").mkdir()
        cases = [({**good, "refs": good["refs"] + [{"name": "refs/tags/ghost", "oid": "1" * 40}]},
                  "refs/tags/ghost", "1" * 40),
                 ({**good, "packs": []}, first["name"], first["oid"].lower())]
        for doc, ref, oid in cases:
            repo.manifest_override = doc
            for dest in ("out", "empty"):
                with self.subTest(ref=ref, dest=dest):
                    result = self.clone(dest=dest)
                    self.assertEqual(result.status, 1)
                    self.assertIn(f"Error: fast-clone manifest ref {ref} names object {oid}, "
                                  "which none of its packs or blobs holds\n", result.err)
                    self.assertNotIn("git reset", result.err)
                    self.assertFalse((self.work / "out").exists())
                    self.assertEqual(list((self.work / "empty").iterdir()), [])
        # The artifacts stay cached for the next run.
        self.assertEqual(len(list(self.cache.glob("pack-*.pack"))), 1)

    def test_a_pack_without_the_history_of_a_ref_is_refused(self):
        # Packs made by git itself, holding a ref's commit but not all that it leads to: git
        # calls such a repository broken, so the clone must not say "cloned".
        fixture = self.fake.fastclone.add_fixture(PROJECT, "demo", large_blob=False)
        source = fixture.source
        main = git(source, "rev-parse", "main").strip()
        commit_and_tree = [line.split()[0] for line in
                           git(source, "rev-list", "--objects", "--no-walk", "main").splitlines()]
        cases = [("no tree", [main]), ("no parent", commit_and_tree)]
        (self.work / "empty").mkdir()
        for name, objects in cases:
            repo = self.fake.fastclone.add_repo(PROJECT, "demo", source, large_blob=False,
                                                only=objects)
            repo.manifest["refs"] = [{"name": "refs/heads/main", "oid": main}]
            for extra in ((), ("--no-checkout",)):
                for dest in ("out", "empty"):
                    with self.subTest(name, extra=extra, dest=dest):
                        result = self.clone(*extra, dest=dest)
                        self.assertEqual((result.status, result.out), (1, ""), result.err)
                        self.assertIn(f"Error: fast-clone manifest ref refs/heads/main names object "
                                      f"{main}, whose history the installed objects do not "
                                      f"complete:\n", result.err)
                        self.assertFalse((self.work / "out").exists())
                        self.assertEqual(list((self.work / "empty").iterdir()), [])
        # What git says of the same objects in a repository of its own.
        check = self.work / "check"
        git(self.work, "init", "-q", str(check))
        pack = next(self.cache.glob("pack-*.pack"))
        with pack.open("rb") as stdin:
            subprocess.run(["git", "index-pack", "--stdin"], cwd=check, stdin=stdin, check=True,
                           capture_output=True)
        git(check, "update-ref", "refs/heads/main", main)
        self.assertNotEqual(subprocess.run(["git", "fsck", "--connectivity-only"], cwd=check,
                                           capture_output=True).returncode, 0)

    def test_without_a_head_or_a_main_branch_main_is_unborn(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        doc = {k: v for k, v in repo.manifest.items() if k != "head"}
        doc["refs"] = [{**r, "name": r["name"].replace("refs/heads/main", "refs/heads/trunk")}
                       for r in doc["refs"]]
        repo.manifest_override = doc
        for extra in ((), ("--no-checkout",)):
            with self.subTest(extra=extra):
                dest = self.work / ("unborn" + "".join(extra))
                result = self.clone(*extra, dest=dest.name)
                self.assertEqual(result.status, 0, result.err)
                git(dest, "fsck", "--full", "--strict")
                self.assertEqual((dest / ".git/HEAD").read_text(), "ref: refs/heads/main\n")
                self.assertEqual(git(dest, "rev-parse", "refs/remotes/origin/trunk"),
                                 git(repo.source, "rev-parse", "main"))
                self.assertEqual(sorted(p.name for p in dest.iterdir()), [".git"])
                self.assertEqual("warning: HEAD names refs/heads/main, which the manifest does not "
                                 "list; nothing is checked out\n" in result.err, not extra)

    def test_an_artifact_path_that_is_no_url_fails_before_any_request(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.manifest["packs"][0]["pack_path"] = "http://[bad/x"
        result = self.clone()
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err.splitlines()[-1], "Error: invalid IPv6 address")
        self.assertFalse((self.work / "out").exists())
        self.assertEqual(self.artifact_gets(), [])
        self.assertEqual(self.fake.fastclone.second_requests, [])

    def test_debug_shows_the_format_error_of_a_bad_pack_id(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        repo.manifest["packs"][0]["pack_id"] = "zz"
        result = self.clone(debug=True)
        self.assertEqual(result.status, 1)
        self.assertIn("Error: bad fast-clone pack id zz\n  Caused by: invalid oid hex: zz\n", result.err)
        self.assertIn('\nDebug info:\n  Other(bad fast-clone pack id zz\n\nCaused by:\n'
                      '    BadOidHex("zz"))\n', result.err)
        self.assertFalse((self.work / "out").exists())

    # -- interrupts: a real signal, sent once the clone is seen to be where it is wanted ----
    def start_clone(self, dest: str = "out", path: str | None = None) -> subprocess.Popen:
        env = self.env({"PATH": path} if path else None)
        proc = subprocess.Popen(self.qm_argv("git", "clone", "demo", dest, "--cache-dir",
                                             str(self.cache)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=str(self.work))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_for(self, what: str, condition, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, f"timed out waiting for {what}")
            time.sleep(0.02)

    def temp_files(self) -> list[str]:
        return sorted(p.name for p in self.cache.glob("*.tmp-*")) if self.cache.exists() else []

    def test_interrupt_during_a_download_removes_its_temporary_file(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                release = threading.Event()
                repo.stall["blob"] = release
                proc = self.start_clone()
                self.wait_for("the blob's temporary file", self.temp_files)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                release.set()
                self.assertEqual(proc.returncode, status, err)
                self.assertEqual(self.temp_files(), [])
                self.assertFalse((self.work / "out").exists())
        del repo.stall["blob"]
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        self.assert_healthy_clone(repo, self.work / "out")

    def test_a_killed_clone_leaves_a_temporary_file_the_next_clone_removes(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        release = threading.Event()
        repo.stall["blob"] = release
        proc = self.start_clone()
        self.wait_for("the blob's temporary file", self.temp_files)
        proc.kill()  # nothing can clean up after this one
        proc.communicate(timeout=30)
        release.set()
        (left,) = self.temp_files()
        self.assertIn(f".tmp-{proc.pid}-", left)
        # A file some running process is writing stays: here one in this test's name.
        live = self.cache / f"blob-{'0' * 40}.tmp-{os.getpid()}-1"
        live.write_bytes(b"being written")
        del repo.stall["blob"]
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.temp_files(), [live.name])
        self.assert_healthy_clone(repo, self.work / "out")

    def test_interrupt_during_the_installation_removes_what_the_run_made(self):
        # git's checkout waits until the test has signalled qm, which stops it.
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        real_git = shutil.which("git")
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        marker = self.tmp / "checkout-started"
        wrapper = bin_dir / "git"
        wrapper.write_text(f"""#!/bin/sh
if [ "$1" = reset ]; then : > '{marker}'; exec sleep 600; fi
exec '{real_git}' "$@"
""")
        wrapper.chmod(0o755)
        path = f"{bin_dir}:{os.environ.get('PATH', '')}"
        (self.work / "empty").mkdir()
        for dest, sig, status in (("out", signal.SIGINT, 130), ("empty", signal.SIGTERM, 143)):
            with self.subTest(dest=dest, signal=sig.name):
                marker.unlink(missing_ok=True)
                proc = self.start_clone(dest, path=path)
                self.wait_for("the checkout", marker.exists)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, err)
                self.assertFalse((self.work / "out").exists())
                self.assertEqual(list((self.work / "empty").iterdir()), [])
                self.assertEqual(self.temp_files(), [])
        # Everything was cached: the retry downloads nothing.
        self.fake.clear_requests()
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("downloaded 0.00 MiB", result.out)
        self.assert_healthy_clone(repo, self.work / "out")

    def test_an_interrupted_index_pack_leaves_its_pack_in_the_cache(self):
        """git's index-pack of a pack that needs completing waits until the test has signalled
        qm, which stops it: that is no refusal of the pack, which stays cached for the next
        clone."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        pack = repo.manifest["packs"][0]
        pack["requires_fix_thin"] = True
        real_git = shutil.which("git")
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        marker = self.tmp / "index-pack-started"
        wrapper = bin_dir / "git"
        wrapper.write_text(f"""#!/bin/sh
if [ "$1" = index-pack ]; then : > '{marker}'; exec sleep 600; fi
exec '{real_git}' "$@"
""")
        wrapper.chmod(0o755)
        proc = self.start_clone(path=f"{bin_dir}:{os.environ.get('PATH', '')}")
        self.wait_for("the index-pack", marker.exists)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, err)
        self.assertFalse((self.work / "out").exists())
        self.assertTrue((self.cache / f"pack-{pack['pack_id']}.pack").is_file())
        self.fake.clear_requests()
        result = self.clone()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.artifact_gets(".pack"), [])
        self.assert_healthy_clone(repo, self.work / "out")

    def test_clones_racing_for_one_destination_leave_one_clean_winner(self):
        """Several clones into one destination, each held in its last download until all have
        passed the destination's check (their temporary files show it), then let go at once:
        one builds the repository, the others fail and take nothing away, as real git's do."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        racers = 4
        for existing in (False, True):
            with self.subTest(existing=existing):
                name = f"race-{'empty' if existing else 'new'}"
                dest = self.work / name
                if existing:
                    dest.mkdir()
                self.cache = self.work / f"cache-{name}"
                release = threading.Event()
                repo.stall["blob"] = release
                procs = [self.start_clone(name) for _ in range(racers)]
                try:
                    self.wait_for("every clone's download", lambda: len(self.temp_files()) == racers)
                finally:
                    release.set()
                ends = [(p.communicate(timeout=120), p.returncode) for p in procs]
                winners = [out.decode() for (out, _), status in ends if status == 0]
                losers = [err.decode() for (_, err), status in ends if status != 0]
                self.assertEqual(len(winners), 1, ends)
                self.assertRegex(winners[0], r"^cloned demo installed 1 pack\(s\)")
                for err in losers:
                    self.assertEqual(err, f"Error: destination directory is not empty: {name}\n")
                self.assert_healthy_clone(repo, dest)
                self.assertEqual(self.temp_files(), [])
        del repo.stall["blob"]

        # Real git, two clones into one new destination: never two winners, and a winner's
        # clone is sound. (On a loaded machine both of git's clones failed in one round of
        # sixty, and into an existing empty folder git's loser may fail midway, in its
        # template copy: qm's one winner every time is the stricter rule.)
        for round in range(3):
            with self.subTest(git=True, round=round):
                dest = self.work / f"git-race-{round}"
                env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
                procs = [subprocess.Popen(["git", "clone", "-q", f"file://{repo.source}", str(dest)],
                                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                         for _ in range(2)]
                statuses = [p.communicate(timeout=120) and p.returncode for p in procs]
                self.assertLessEqual(statuses.count(0), 1)
                if 0 in statuses:
                    git(dest, "fsck", "--full", "--strict")

    def test_a_pruning_clone_leaves_what_another_clone_installs_from(self):
        """Two repositories' clones share a cache. One has its pack and index in the cache and
        waits for its blob (its temporary file shows it) while the other clones with a
        cache limit of 0: it leaves the cache as it is, and the first goes on to install from
        the cache. Once no other clone runs, the next pruning clone prunes."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        source = self.tmp / "other-source"
        build_fixture_repo(source)
        (source / "other.txt").write_text("another repository\n")
        fixture_git(source, "add", "other.txt")
        fixture_git(source, "commit", "-q", "-m", "other")
        other = self.fake.fastclone.add_repo(PROJECT, "other", source)
        release = threading.Event()
        other.stall["blob"] = release
        proc = subprocess.Popen(self.qm_argv("git", "clone", "other", "b", "--cache-dir", str(self.cache)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(), cwd=str(self.work))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        try:
            self.wait_for("the other clone's blob download", self.temp_files)
            pruning = self.clone("--cache-max-bytes", "0", dest="a")
        finally:
            release.set()
        self.assertEqual(pruning.status, 0, pruning.err)
        self.assertEqual(pruning.err, "installing objects into a\n"
                         f"warning: another clone is using the cache {self.cache}; it was not pruned\n")
        self.assertNotIn("pruned", pruning.out)
        self.assert_healthy_clone(repo, self.work / "a")
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err.decode())
        git(self.work / "b", "fsck", "--full", "--strict")
        self.assertEqual(len(list(self.cache.glob("*.pack"))), 2)

        alone = self.clone("--cache-max-bytes", "0", dest="c")
        self.assertEqual(alone.status, 0, alone.err)
        self.assertIn(", pruned ", alone.out)
        self.assertEqual(sorted(p.name for p in self.cache.iterdir()),
                         sorted([".lock", *(f"pack-{p['pack_id']}.{ext}" for p in repo.manifest["packs"]
                                            for ext in ("pack", "idx")),
                                 *(f"blob-{b['oid']}.loose" for b in repo.manifest["large_blobs"])]))

    def test_a_checkout_has_the_modes_of_git_s_own_clone(self):
        """Packs, indexes and loose objects are read-only for all under the umask, as git
        writes them, so that whoever can read the checkout can read its objects; folders,
        the repository's own files (HEAD, refs, config, index) and worktree files too. Compared with a real git clone under the same umask, for a fresh
        cache, a reused one, a cache an older run left private (0600), and a cache filled
        under another umask."""
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        blob = repo.manifest["large_blobs"][0]["oid"]

        def modes(top: Path, loose: str) -> dict[str, int]:
            git_dir = top / ".git"
            packs = sorted((git_dir / "objects" / "pack").iterdir())
            return {"pack": {p.stat().st_mode & 0o7777 for p in packs if p.suffix == ".pack"},
                    "idx": {p.stat().st_mode & 0o7777 for p in packs if p.suffix == ".idx"},
                    "loose": (git_dir / "objects" / loose[:2] / loose[2:]).stat().st_mode & 0o7777,
                    "loose dir": (git_dir / "objects" / loose[:2]).stat().st_mode & 0o7777,
                    "pack dir": (git_dir / "objects" / "pack").stat().st_mode & 0o7777,
                    "git dir": git_dir.stat().st_mode & 0o7777,
                    # The files of the repository itself, git's or written by qm.
                    **{name: (git_dir / name).stat().st_mode & 0o7777
                       for name in ("HEAD", "packed-refs", "refs/heads/main", "config", "index")},
                    "top": top.stat().st_mode & 0o7777,
                    "worktree file": (top / "README.md").stat().st_mode & 0o7777}

        def under(mask: int, argv: list[str], **kw) -> subprocess.CompletedProcess:
            return subprocess.run(argv, preexec_fn=lambda: os.umask(mask), capture_output=True, **kw)

        env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}
        rounds = [("fresh cache", 0o022, None), ("reused cache", 0o022, None),
                  ("a cache left private", 0o022, 0o600), ("another umask", 0o077, None),
                  ("group-writable umask", 0o002, None)]
        for i, (name, mask, cache_mode) in enumerate(rounds):
            with self.subTest(name):
                if cache_mode is not None:
                    for path in self.cache.iterdir():
                        path.chmod(cache_mode)
                dest = self.work / f"modes-{i}"
                result = under(mask, self.qm_argv("git", "clone", "demo", str(dest), "--cache-dir", str(self.cache)),
                               env=self.env(), cwd=self.work)
                self.assertEqual(result.returncode, 0, result.stderr)
                reference = self.work / f"git-{i}"
                under(mask, ["git", "clone", "-q", f"file://{repo.source}", str(reference)], env=env, check=True)
                # A loose object as git writes one, under the same umask.
                loose = under(mask, ["git", "hash-object", "-w", "--stdin"], input=b"loose\n", env=env,
                              cwd=reference, check=True).stdout.decode().strip()
                self.assertEqual(modes(dest, blob.lower()), modes(reference, loose))
                git(dest, "fsck", "--full", "--strict")

    def test_a_refused_download_leaves_no_partial_file(self):
        repo = self.fake.fastclone.add_fixture(PROJECT, "demo")
        good = repo.manifest["packs"][0]
        # A signed query is a credential: the error names the artifact without it.
        # (First, while nothing is cached yet.)
        for key, path in (("pack_path", "fast/artifacts/missing?X-Sig=s3cr3t-signature"),
                          ("pack_path", "fast/artifacts/missing"),
                          ("idx_path", "fast/artifacts/missing")):
            with self.subTest(key=key, path=path):
                repo.manifest["packs"][0] = {**good, key: path}
                result = self.clone()
                self.assertEqual(result.status, 1)
                self.assertIn("failed with 404 Not Found", result.err)
                self.assertNotIn("s3cr3t", result.err)
                self.assertEqual([p.name for p in self.cache.iterdir() if "partial" in p.name], [])
                self.assertFalse((self.work / "out").exists())
