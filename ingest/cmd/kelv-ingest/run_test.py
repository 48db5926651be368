#!/usr/bin/python3
"""`make run` as a user sees it: the daemon takes its name on a private bus, the demo recording is
uploaded and listed, Ctrl-C (SIGINT to the whole foreground group) stops it, and nothing of the
run is left behind."""
import os
import signal
import subprocess
import sys
import tempfile
import time

source, build = os.environ["KV_SOURCE_DIR"], os.environ["KV_BINARY_DIR"]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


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
print("ok")
