#!/usr/bin/env python3
"""Independent decoder of a serialized task stream (the bytes a task list puts on the wire).

The stream is a run of USB frames:
  0  marker  ']' (0x5D) first frame of a packet, '^' (0x5E) further frames
  1  n       data bytes in this frame, 1..54
  2  u16le   first frame: frame count of the packet; further frames: frame number from 1
  4  u16le   CRC-16/CCITT-FALSE of bytes 0..3
  6  n bytes data
  6+n u16le  CRC-16/CCITT-FALSE of bytes 0..3 and the data
CRC-16/CCITT-FALSE is binascii.crc_hqx(data, 0xFFFF).

Joined frames form NSP packets: a 12-byte header (u8 id, u8 sub-id, u8 flags, u8 error flags,
u16le connection id, u16le packet number, u32le data size) and the data. Memory requests carry
the position record {u32le address, u32le length} first.

Checks: frame CRCs and numbering, NSP headers (PC flag, REQUIRE_ACK, connection id 9, packet
numbers 0, 1, 2, ... in order, data size), the first packet an erase of the expected range,
every further packet a write of at most 1024 data bytes; then rebuilds the image from the
writes and compares it byte for byte with a reference binary.

usage: task_stream_check.py STREAM REFERENCE_BIN ERASE_ADDRESS ERASE_LENGTH MSG_ID
"""
import binascii
import struct
import sys

FIRST, NEXT = 0x5D, 0x5E
PC, REQUIRE_ACK = 0x01, 0x04
SUB_WRITE, SUB_ERASE = 1, 2


def fail(msg):
    print("task_stream_check: " + msg)
    sys.exit(1)


def frames(stream):
    pos = 0
    while pos < len(stream):
        if len(stream) - pos < 8:
            fail("truncated frame at %d" % pos)
        marker, n, num, hcrc = struct.unpack_from("<BBHH", stream, pos)
        head = stream[pos:pos + 4]
        if marker not in (FIRST, NEXT):
            fail("bad marker 0x%02x at %d" % (marker, pos))
        if not 1 <= n <= 54:
            fail("bad frame length %d at %d" % (n, pos))
        if binascii.crc_hqx(head, 0xFFFF) != hcrc:
            fail("header CRC mismatch at %d" % pos)
        data = stream[pos + 6:pos + 6 + n]
        (fcrc,) = struct.unpack_from("<H", stream, pos + 6 + n)
        if binascii.crc_hqx(head + data, 0xFFFF) != fcrc:
            fail("frame CRC mismatch at %d" % pos)
        yield marker, num, data
        pos += 6 + n + 2


def packets(stream):
    current, count = None, 0
    for marker, num, data in frames(stream):
        if marker == FIRST:
            if current is not None:
                fail("packet cut short: %d of %d frames" % (len(current), count))
            current, count = [data], num
        else:
            if current is None or num != len(current):
                fail("frame number %d out of order" % num)
            current.append(data)
        if len(current) == count:
            yield b"".join(current)
            current = None
    if current is not None:
        fail("stream ends inside a packet")


def main():
    stream = open(sys.argv[1], "rb").read()
    reference = open(sys.argv[2], "rb").read()
    erase_address, erase_length, msg_id = (int(a, 0) for a in sys.argv[3:6])

    image = {}
    count = 0
    for number, packet in enumerate(packets(stream)):
        mid, sub, flags, errflags, conn, pnum, size = struct.unpack_from("<BBBBHHI", packet, 0)
        data = packet[12:]
        if size != len(data):
            fail("packet %d: data size %d, carries %d" % (number, size, len(data)))
        if conn != 9 or pnum != number or errflags != 0:
            fail("packet %d: connection %d, number %d, error flags %d" % (number, conn, pnum, errflags))
        if flags & (PC | REQUIRE_ACK) != (PC | REQUIRE_ACK) or mid != msg_id:
            fail("packet %d: id %d flags 0x%02x" % (number, mid, flags))
        address, length = struct.unpack_from("<II", data, 0)
        if number == 0:
            if sub != SUB_ERASE or size != 8 or (address, length) != (erase_address, erase_length):
                fail("first packet is not the expected erase")
        else:
            if sub != SUB_WRITE or length != size - 8 or not 0 < length <= 1024:
                fail("packet %d is not a write chunk (sub %d, length %d)" % (number, sub, length))
            for i, b in enumerate(data[8:]):
                if address + i in image:
                    fail("address 0x%x written twice" % (address + i))
                image[address + i] = b
        count += 1

    if not image:
        fail("no data written")
    # The reference is a plain binary image from address 0.
    rebuilt = bytearray(max(image) + 1)
    for a, b in image.items():
        rebuilt[a] = b
    if bytes(rebuilt) != reference:
        fail("rebuilt image (%d bytes) differs from the reference (%d bytes)" % (len(rebuilt), len(reference)))
    print("task_stream_check: %d packets, %d bytes, image matches" % (count, len(rebuilt)))


if __name__ == "__main__":
    main()
