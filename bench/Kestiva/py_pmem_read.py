#!/usr/bin/env python3
"""The peer of pmem_read_bench: reads LENGTH bytes of persistent memory from the simulated watch
at 127.0.0.1:PORT with the same raw PMEM read requests (NSP 11/23, no framing, 1024-byte
chunks), one request and one answer at a time, and prints the seconds it took.

  py_pmem_read.py PORT LENGTH
"""
import socket
import struct
import sys
import time

HEADER = struct.Struct("<BBBBHHI")  # id, sub-id, flags, error flags, connection id, number, size
PC, REQUIRE_ACK = 0x01, 0x04


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise SystemExit("connection closed")
        out += chunk
    return bytes(out)


def main(port, length):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    number = 1
    got = 0
    start = time.perf_counter()
    while got < length:
        n = min(1024, length - got)
        sock.sendall(HEADER.pack(11, 23, PC | REQUIRE_ACK, 0, 0, number, 8) + struct.pack("<II", got, n))
        _, _, _, errors, _, answered, size = HEADER.unpack(recv_exact(sock, HEADER.size))
        data = recv_exact(sock, size)
        if errors or answered != number or size != 8 + n:
            raise SystemExit("bad answer at %d" % got)
        got += len(data) - 8
        number = (number + 1) & 0xFFFF
    print("%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), int(sys.argv[2]))
