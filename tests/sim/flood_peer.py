#!/usr/bin/env python3
"""A hostile peer for tests: floods a TCP connection or a serial line with bytes, without pause.

Listens on 127.0.0.1 (or connects, with --connect PORT), prints the port it listens on as the
first line of standard output, and from the moment a connection is made writes NSP packets
(device flag, id 0, 1000 data bytes) as fast as the socket takes them, never reading an answer.
With --framing serial every packet is wrapped in the serial framing (0x7E flags, 0x7D escapes);
with --framing none the packets go out bare.

With --pty the line is a pseudo-terminal pair instead: the first line of standard output is the
path of its follower (the end a serial port opens), the bytes go into its leader as fast as the
reader of the follower takes them, and what the reader sends is read and dropped. --pattern
chooses the bytes: "nsp" (the packets above), "zeros" (0x00 only: an ACW line that sends zero
bytes, five of which parse as one answer), "junk" (0xEE only: no ACW or ZAR answer starts with
it) or "silent" (nothing at all: a device that never answers).

Ends when the connection breaks or on SIGTERM / SIGINT; --seconds N ends it after N seconds.
Prints the bytes written to standard error at the end.
"""
import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import tty

FLAG = 0x7E
ESCAPE = 0x7D


def serial_frame(data):
    out = bytearray([FLAG])
    for b in data:
        if b in (FLAG, ESCAPE):
            out += bytes([ESCAPE, b ^ 0x20])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


def packet(number):
    # Id, SubId, Flags (NSP_FLAG_DEVICE), ErrorFlags, ConnectionId, PacketNumber, DataSize.
    header = struct.pack("<BBBBHHI", 0, 0, 0x02, 0, 0, number & 0xFFFF, 1000)
    return header + bytes([0x55]) * 1000


def burst(framing, pattern="nsp"):
    if pattern == "zeros":
        return bytes(65536)
    if pattern == "junk":
        return bytes([0xEE]) * 65536
    if pattern == "silent":
        return b""
    frames = [packet(n) for n in range(64)]
    if framing == "serial":
        frames = [serial_frame(f) for f in frames]
    return b"".join(frames)


def flood_pty(data, seconds):
    leader, follower = os.openpty()
    tty.setraw(follower)
    print(os.ttyname(follower), flush=True)

    os.set_blocking(leader, False)

    def drain():
        try:
            while True:
                if select.select([leader], [], [], 0.1)[0]:
                    try:
                        os.read(leader, 4096)
                    except BlockingIOError:
                        pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    written = 0
    deadline = time.monotonic() + seconds if seconds else None
    try:
        while deadline is None or time.monotonic() < deadline:
            # Waits at most a tenth of a second for room, so that --seconds also ends a line
            # nobody reads.
            if not data:
                time.sleep(0.1)
            elif select.select([], [leader], [], 0.1)[1]:
                try:
                    written += os.write(leader, data)
                except BlockingIOError:
                    pass
    except (OSError, SystemExit):
        pass
    finally:
        print("written %d bytes" % written, file=sys.stderr, flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--connect", type=int, default=0)
    parser.add_argument("--framing", choices=["serial", "none"], default="none")
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--pty", action="store_true")
    parser.add_argument("--pattern", choices=["nsp", "zeros", "junk", "silent"], default="nsp")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    if args.pty:
        return flood_pty(burst(args.framing, args.pattern), args.seconds)
    if args.connect:
        conn = socket.create_connection(("127.0.0.1", args.connect))
        print(args.connect, flush=True)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen(1)
        print(listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
    data = burst(args.framing, args.pattern)
    written = 0
    deadline = time.monotonic() + args.seconds if args.seconds else None
    try:
        while deadline is None or time.monotonic() < deadline:
            conn.sendall(data)
            written += len(data)
    except (OSError, SystemExit):
        pass
    finally:
        print("written %d bytes" % written, file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
