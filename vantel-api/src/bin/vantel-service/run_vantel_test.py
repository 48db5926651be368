#!/usr/bin/python3
"""`make run-vantel` as a user runs it, from an interactive shell in a terminal under GNU make, in
a network namespace of its own (its port 3000 is fixed): the terminal's Ctrl-C ends make with 0,
and closing the terminal ends the service, the fake backends and the private bus."""
import os
import shlex
import sys

source, build = os.environ["KV_SOURCE_DIR"], os.environ["KV_BINARY_DIR"]
sys.path.insert(0, os.path.join(source, "testing"))
import terminal_run  # noqa: E402

shell = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', "bash")
for how in ("ctrl-c", "hang-up"):
    shown, faults = terminal_run.in_terminal(
        source, f"bash scripts/run-vantel.sh {shlex.quote(build)}", rb"\(Ctrl-C stops it\)", how,
        shell)
    if faults:
        print(shown)
        print("FAILED:", ", ".join(faults))
        sys.exit(1)
print("ok")
