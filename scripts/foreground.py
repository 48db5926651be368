#!/usr/bin/python3
"""Runs a command as a process group of its own that holds the terminal, so that the terminal's
Ctrl-C reaches the command alone and not the program that started this script: GNU make ends
with "Error 130" once a Ctrl-C has reached it, whatever its recipe does about it, and the demos
of `make run` and `make run-vantel` are stopped with Ctrl-C. Ctrl-Z stops the command and this
script's own group (`fg` goes on with both); a hang-up, INT, TERM or QUIT sent to this script goes
on to the command. Without the terminal in the foreground (no terminal, a run in the background)
it runs the command as it is. Exits with the command's status.
  scripts/foreground.py <command> [args...]"""
import os
import signal
import sys


def run_as_is(args):
    os.execvp(args[0], args)


def main(args):
    if not args:
        print("usage: scripts/foreground.py <command> [args...]", file=sys.stderr)
        return 2
    try:
        tty = os.open("/dev/tty", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        run_as_is(args)
    ours = os.getpgrp()
    try:
        in_front = os.tcgetpgrp(tty) == ours
    except OSError:
        in_front = False
    if not in_front:
        os.close(tty)
        run_as_is(args)
    # Handing the terminal over from a group that no longer holds it raises SIGTTOU.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(tty, os.getpid())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        try:
            run_as_is(args)
        except OSError as e:
            print(f"{args[0]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    # Both sides set the group, as a shell does: whichever comes first, the command never runs in
    # this script's group.
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass

    def give_terminal(group):
        try:
            os.tcsetpgrp(tty, group)
        except OSError:
            pass

    def pass_on(sig, _frame):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            pass

    def resume(_sig, _frame):
        give_terminal(pid)
        pass_on(signal.SIGCONT, None)

    give_terminal(pid)
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        signal.signal(sig, pass_on)
    signal.signal(signal.SIGCONT, resume)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        # Ctrl-Z stopped the command: the shell sees it once this script's group stops too.
        give_terminal(ours)
        os.killpg(ours, signal.SIGTSTP)
    give_terminal(ours)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
