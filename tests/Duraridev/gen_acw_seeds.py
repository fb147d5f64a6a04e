#!/usr/bin/env python3
"""Writes the named seeds of the duraridev_acw fuzz target for RAM read answers on a noisy line.

Usage: gen_acw_seeds.py CORPUS_DIR   (the repository's tests/fuzz/corpus)

Byte 0 of a seed seeds the chunking; it is odd in all of these, so the layer has sent a RAM read
before the bytes arrive (see duraridev_acw.cpp). The bytes after it:

  ram_read_noise_before      01 02 03, then a RAM read answer: the 02 is a false start whose
                             checksum is wrong, the answer is found behind it
  ram_read_noise_empty       01 02 03, then the answer to a RAM read from 0x0003: the false start
                             02 03 02 00 has the checksum 03, an empty answer, and the answer is
                             found behind it all the same
  ram_read_false_start       02, then a RAM read answer: a false start whose count (the answer's
                             address low byte, 0x40) passes the data area
  ram_read_noise_after       a RAM read answer, 02 03, an EEPROM read answer: once the RAM read
                             answer is in, a 2 starts no answer
  ram_read_stray_02          a RAM read answer, 02, an EEPROM read answer, a second RAM read
                             answer that no RAM read waits for
  ram_read_empty_then_answer an empty RAM read answer (count 0xA5), then 01 02 03 and a RAM read
                             answer with data: the empty one leaves the read waiting

The output is the same on every run.
"""
import os
import sys


def with_sum(data):
    """The bytes followed by their XOR, as an answer goes out."""
    total = 0
    for b in data:
        total ^= b
    return bytes(data) + bytes([total])


RAM_ANSWER = with_sum([0x02, 0x01, 0x40, 0x02, 0x11, 0x22])  # 2 bytes from 0x0140
EEPROM_ANSWER = with_sum([0x05, 0x00, 0x20, 0x02, 0x11, 0x22])  # 2 bytes from 0x0020
# The empty answer: its marker moves to byte 2 and the checksum covers 02 01 A5 00.
EMPTY_RAM_ANSWER = bytes([0x02, 0x01, 0x40, 0xA5, 0x02 ^ 0x01 ^ 0xA5])
NOISE = bytes([0x01, 0x02, 0x03])

SEEDS = {
    "ram_read_noise_before": bytes([0x01]) + NOISE + RAM_ANSWER,
    "ram_read_noise_empty": bytes([0x0B]) + NOISE + with_sum([0x02, 0x00, 0x03, 0x02, 0x11, 0x22]),
    "ram_read_false_start": bytes([0x03, 0x02]) + RAM_ANSWER,
    "ram_read_noise_after": bytes([0x05]) + RAM_ANSWER + bytes([0x02, 0x03]) + EEPROM_ANSWER,
    "ram_read_stray_02": bytes([0x07]) + RAM_ANSWER + bytes([0x02]) + EEPROM_ANSWER + RAM_ANSWER,
    "ram_read_empty_then_answer": bytes([0x09]) + EMPTY_RAM_ANSWER + NOISE + RAM_ANSWER,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = os.path.join(sys.argv[1], "duraridev_acw")
    if not os.path.isdir(folder):
        sys.exit("no corpus folder " + folder)
    for name, data in sorted(SEEDS.items()):
        path = os.path.join(folder, name)
        temporary = path + ".tmp"
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
