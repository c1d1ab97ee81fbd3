#!/usr/bin/env python3
"""Records what a program writes to its terminal into a fixture file for the screen tests.

The program runs on a pseudo-terminal of the given size; keys are typed after short pauses and
every byte the program writes is saved unchanged. Usage:

  record_fixture.py OUT COLS ROWS 'KEYS' -- PROGRAM [ARGS...]

KEYS is a Python string literal; "|" in it is a pause of 0.3 seconds.
"""
import ast
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time


def main():
    out, cols, rows, keys = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    argv = sys.argv[sys.argv.index("--") + 1:]
    keys = ast.literal_eval("'" + keys + "'")
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.environ["LANG"] = "C.UTF-8"
        os.environ["COLUMNS"] = str(cols)
        os.environ["LINES"] = str(rows)
        os.execvp(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    data = bytearray()

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                data.extend(chunk)
        return True

    drain(0.5)
    for part in keys.split("|"):
        if part:
            os.write(fd, part.encode())
        if not drain(0.3):
            break
    drain(1.0)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(out, "wb") as f:
        f.write(bytes(data))
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
