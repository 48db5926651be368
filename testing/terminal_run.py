"""A demo target (`make run`, `make run-vantel`) as a user runs it: from an interactive shell in a
terminal, under GNU make, stopped with the terminal's Ctrl-C or by closing the terminal."""
import os
import pty
import re
import select
import shlex
import signal
import tempfile
import time


def left_of(run_dir):
    """The processes whose environment names the run's directory: what is left of a run."""
    left = []
    mark = f"KV_RUN_DIR={run_dir}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    left.append(pid)
        except OSError:
            pass
    return left


def in_terminal(source, recipe, ready, how, shell=("bash",)):
    """Runs `recipe` (the last step of a make target, in the source tree) as the make target of an
    interactive shell in a terminal, with KV_RUN_DIR and TMPDIR a directory of its own, waits for
    the pattern `ready`, then stops it by `how`: "ctrl-c" (the terminal's Ctrl-C; the shell then
    prints make's status, which must be 0 without an error of make) or "hang-up" (the terminal is
    closed). `shell` is the command that starts the shell (bash -i is added). Afterwards no process
    of the run and no private bus may be left. Returns what the terminal showed and the faults."""
    faults = []
    shown = b""
    with tempfile.TemporaryDirectory() as run_dir:
        with open(os.path.join(run_dir, "Makefile"), "w") as f:
            f.write(f"run:\n\t{recipe}\n")
        env = dict(os.environ, KV_RUN_DIR=run_dir, TMPDIR=run_dir, TERM="dumb", PS1="$ ")
        pid, master = pty.fork()
        if pid == 0:
            os.chdir(source)
            args = list(shell) + ["--norc", "--noprofile", "-i"]
            os.execvpe(args[0], args, env)

        def read_until(part, seconds):
            """Reads until the pattern `part` shows, the terminal ends or the time is over."""
            nonlocal shown
            deadline = time.monotonic() + seconds
            while not re.search(part, shown) and time.monotonic() < deadline:
                ready_fds, _, _ = select.select([master], [], [], 0.5)
                if ready_fds:
                    try:
                        data = os.read(master, 4096)
                    except OSError:
                        return False
                    if not data:
                        return False
                    shown += data
            return re.search(part, shown) is not None

        try:
            os.write(master, f"make -f {shlex.quote(run_dir)}/Makefile run; echo make-status=$?\n"
                     .encode())
            if not read_until(ready, 90):
                faults.append(f"{how}: the demo did not come up")
            elif how == "ctrl-c":
                os.write(master, b"\x03")
                # A make that the Ctrl-C itself ends makes the shell drop the rest of the line:
                # then no status shows.
                read_until(rb"make-status=\d", 30)
                status = re.search(rb"make-status=(\d+)", shown)
                if not status or status.group(1) != b"0":
                    faults.append("ctrl-c: make ends " + (f"with {status.group(1).decode()}" if status
                                                          else "by the Ctrl-C, or not at all"))
                if b"Error 130" in shown:
                    faults.append("ctrl-c: make reports an error")
                os.write(master, b"exit\n")
            else:
                os.close(master)
                master = -1
            os.waitpid(pid, 0)
            pid = -1
            # What the run ends after the shell has gone has a few seconds to end.
            deadline = time.monotonic() + 15
            while left_of(run_dir) and time.monotonic() < deadline:
                time.sleep(0.2)
            if left_of(run_dir):
                faults.append(f"{how}: processes of the run are left: {left_of(run_dir)}")
            if [d for d in os.listdir(run_dir) if d.startswith("kv-bus-")]:
                faults.append(f"{how}: the private bus is left")
        finally:
            if master >= 0:
                os.close(master)
            for p in left_of(run_dir):
                try:
                    os.kill(int(p), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if pid > 0:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
    return shown.decode(errors="replace"), faults
