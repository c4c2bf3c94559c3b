#!/usr/bin/env python3
"""Runs a program with a new pseudo-terminal as its standard input and
controlling terminal, its standard output and error going to files, and types
a line into the terminal once the program's prompt appears on the terminal or
in its standard error (where a Windows program under Wine writes it) and the
terminal has stopped echoing.
  on_terminal.py PROMPT LINE OUT ERR -- PROGRAM [ARGS...]
Exits with the program's exit status; 124 when it did not end in time, 125
when the prompt came more than once."""
import fcntl
import os
import select
import subprocess
import sys
import termios
import time

TIMEOUT = 120  # a slow, shared machine; Wine's first start takes seconds


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    prompt, line, out, err = sys.argv[1:5]
    assert sys.argv[5] == "--"
    command = sys.argv[6:]
    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    with open(out, "wb") as o, open(err, "wb") as e:
        child = subprocess.Popen(command, stdin=slave, stdout=o, stderr=e, preexec_fn=take_terminal,
                                 close_fds=True)
    os.close(slave)
    seen = b""
    typed = False
    deadline = time.monotonic() + TIMEOUT
    try:
        while child.poll() is None:
            if time.monotonic() > deadline:
                child.kill()
                child.wait()
                sys.stderr.write("on_terminal: the program did not end; the terminal showed %r\n" % seen)
                return 124
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    seen += os.read(master, 4096)
                except OSError:  # the terminal was closed
                    pass
            shown = seen.count(prompt.encode()) + read(err).count(prompt.encode()) if prompt else 0
            if shown > 1:
                child.kill()
                child.wait()
                sys.stderr.write("on_terminal: the prompt %r came %d times\n" % (prompt, shown))
                return 125
            # Typed once the terminal no longer echoes: the program reads a
            # passphrase then (Wine's console puts the terminal in raw mode
            # first; a line typed while it still cooked input is lost).
            if shown and not typed and not termios.tcgetattr(master)[3] & termios.ECHO:
                os.write(master, line.encode() + b"\r")
                typed = True
    finally:
        os.close(master)
    if not typed and prompt:
        sys.stderr.write("on_terminal: no prompt %r; the terminal showed %r\n" % (prompt, seen))
    return child.returncode


sys.exit(main())
