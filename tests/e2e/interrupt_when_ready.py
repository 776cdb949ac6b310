"""Runs a shell command line the way a user runs a command until Ctrl-C: once the command
has written its first line (on standard output or standard error, both passed through), its
process group gets SIGINT once, as from a terminal's Ctrl-C. Waiting for that line instead of
a fixed time keeps the result independent of the machine's load, and a single signal means
nothing can arrive after the command has stopped listening for it.

    interrupt_when_ready.py COMMAND-LINE

Exits with the command's status. A command run until Ctrl-C takes the signal as its way to
stop: one that the signal killed instead fails, with 99 and a line that says so (a shell would
show 128 + n, as if the command had ended so itself). 98 when it wrote nothing for a minute.
"""

from __future__ import annotations

import os
import selectors
import signal
import subprocess
import sys

READY_LIMIT = 60.0
KILLED = 99
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def default_signals() -> None:
    # A background job of a non-interactive shell starts with SIGINT ignored, and a shell
    # cannot undo that for its commands; the user's terminal would not have done it.
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_DFL)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    proc = subprocess.Popen(["bash", "--noprofile", "--norc", "-c", sys.argv[1]],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, process_group=0, preexec_fn=default_signals)
    outputs = {proc.stdout.fileno(): sys.stdout.buffer, proc.stderr.fileno(): sys.stderr.buffer}
    selector = selectors.DefaultSelector()
    for fd in outputs:
        selector.register(fd, selectors.EVENT_READ)
    interrupted = False
    while selector.get_map():
        ready = selector.select(None if interrupted else READY_LIMIT)
        if not ready and not interrupted:
            print(f"interrupt_when_ready: no output within {READY_LIMIT:.0f}s", file=sys.stderr)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return 98
        for key, _ in ready:
            data = os.read(key.fd, 65536)
            if not data:
                selector.unregister(key.fd)
                continue
            outputs[key.fd].write(data)
            outputs[key.fd].flush()
            if not interrupted and b"\n" in data:
                os.killpg(proc.pid, signal.SIGINT)
                interrupted = True
    status = proc.wait()
    if status < 0:
        print(f"interrupt_when_ready: killed by {signal.Signals(-status).name}", file=sys.stderr)
        return KILLED
    return status


if __name__ == "__main__":
    sys.exit(main())
