#!/usr/bin/python3
"""`make run` as a user sees it: the daemon takes its name on a private bus, the demo recording is
uploaded and listed, the daemon's log lines are text lines in the order of the recorder's calls,
the sub-command lines it prints ask it, Ctrl-C (SIGINT to the whole foreground group) stops it,
and nothing of the run is left behind. Then twice from an interactive shell in a terminal, under
GNU make as `make run` runs it: Ctrl-C ends make with 0, and closing the terminal ends every
process of the run too."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

source, build = os.environ["KV_SOURCE_DIR"], os.environ["KV_BINARY_DIR"]
sys.path.insert(0, os.path.join(source, "testing"))
import terminal_run  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def first(lines, part):
    """The index of the first line that holds part, or -1."""
    return next((i for i, l in enumerate(lines) if part in l), -1)


with tempfile.TemporaryDirectory() as run_dir:
    env = dict(os.environ, KV_RUN_DIR=run_dir, TMPDIR=run_dir)
    p = subprocess.Popen(["bash", os.path.join(source, "scripts/run.sh"), build], cwd=source, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    seen, rest = [], ""
    try:
        deadline = time.monotonic() + 60
        for line in p.stdout:
            seen.append(line)
            if "Ctrl-C" in line or time.monotonic() > deadline:
                break
        check(any(l.startswith("com.quarn.kelv.ingest ") for l in seen), "busctl shows the name")
        text = "".join(seen)
        check('"Dbus.TotalRecordingSegments":"1"' in text, "the statistics after the recording")
        check('"HDD_DISK.Uploader.UploadsFailed":"0"' in text, "nothing lost")
        check(text.count("/attributes") == 2, "two slices listed")
        check(not [l for l in seen if re.match(r"<\d>", l) or not l.strip()],
              "no journal priorities and no blank lines")
        check(any(" [INFO] kelv-ingest: " in l for l in seen), "the daemon logs in its text format")
        # The recorder prints each call before it makes the next one; the daemon logs the removal
        # of the segment before it answers StopSegment.
        order = [first(seen, part) for part in ("chunk audio 4 by fd", "' removed from", "stopped /")]
        check(0 <= order[0] < order[1] < order[2], "the recorder's and the daemon's lines in order")
        # The lines to ask the daemon from another terminal, as the user would paste them.
        asks = {l.split()[-1]: l.strip() for l in seen if l.startswith("  ") and "kelv-ingest Get" in l}
        check(sorted(asks) == ["GetDestinations", "GetStatistics"], "the sub-command lines")
        for name, expected in (("GetStatistics", '"Dbus.TotalRecordingSegments":"1"'),
                               ("GetDestinations", "HDD_DISK")):
            line = asks.get(name, "false")
            # Another terminal: no private bus in its environment.
            other = {k: v for k, v in env.items() if not k.startswith("DBUS_")}
            r = subprocess.run(line, shell=True, cwd=source, env=other, capture_output=True,
                               text=True, timeout=20)
            check(r.returncode == 0 and expected in r.stdout, f"{line}: {r.stdout}{r.stderr}")
        os.killpg(p.pid, signal.SIGINT)
        rest = p.stdout.read()
        p.wait(timeout=10)
        check("Received signal: " in rest, "the daemon logs the signal")
        time.sleep(0.2)
        try:
            os.killpg(p.pid, 0)
            failures.append("processes of the run are left")
        except ProcessLookupError:
            pass
        check(not [d for d in os.listdir(run_dir) if d.startswith("kv-bus-")], "private bus removed")
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if failures:
        print("".join(seen) + rest)
        print("FAILED:", ", ".join(failures))
        sys.exit(1)


for how in ("ctrl-c", "hang-up"):
    shown, faults = terminal_run.in_terminal(source, f"bash scripts/run.sh {shlex.quote(build)}",
                                             b"Ctrl-C stops it", how)
    if faults:
        print(shown)
        print("FAILED:", ", ".join(faults))
        sys.exit(1)
print("ok")
