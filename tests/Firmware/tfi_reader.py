#!/usr/bin/env python3
"""Independent reader of TFI firmware images, for the tests.

Prints one JSON object describing the image: header fields, whether the header CRC (and for
TFI3 the payload size and checksum) hold, and every chunk with its decoded payload. With
--key and --iv (32 hex digits each) an enciphered chunk-form image is deciphered first; the
AES blocks of the keystream come from `openssl enc -aes-128-ecb`, so the keystream is checked
against a cipher the project did not write.

Layout: little-endian; header "TFIn", u16 flags, version (u8, u8, u16), hardware version
(u8, u8, u16), 16-byte target, then u16 CRC (TFI1/TFI2, 32 bytes) or u32 payload size, u32
payload checksum, u16 CRC (TFI3, 40 bytes). CRC-16/CCITT-FALSE (binascii.crc_hqx with 0xFFFF).
Chunks: 4-byte id, u32 length, payload.
"""
import binascii
import json
import struct
import subprocess
import sys


def crc16(data):
    return binascii.crc_hqx(data, 0xFFFF)


def keystream(key, iv, length):
    """Counter keystream: block n is AES-128(key, iv with bytes 0..3 XOR n little-endian)."""
    blocks = (length + 15) // 16
    counters = bytearray()
    for n in range(blocks):
        block = bytearray(iv)
        for i in range(4):
            block[i] ^= (n >> (8 * i)) & 0xFF
        counters += block
    out = subprocess.run(
        ["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()],
        input=bytes(counters), stdout=subprocess.PIPE, check=True).stdout
    return out[:length]


def xor(data, stream):
    return bytes(a ^ b for a, b in zip(data, stream))


def decipher(image, key, iv):
    if image[:4] == b"TFI3":
        header = image[:4] + xor(image[4:40], keystream(key, iv, 36))
        payload = image[40:]
        return header + xor(payload, keystream(key, iv, len(payload))), payload
    return image[:4] + xor(image[4:], keystream(key, iv, len(image) - 4)), None


def cstring(data):
    end = data.find(b"\0")
    return data[:end if end >= 0 else len(data)].decode("latin-1")


def chunk_info(cid, payload, v3):
    info = {"id": cid, "length": len(payload)}
    if cid == "FLIE":
        if v3:
            info["address"], info["size"] = struct.unpack("<II", payload)
        else:
            info["address"], zero = struct.unpack("<IH", payload)
            info["zero"] = zero
    elif cid == "FLII":
        info["address"], crc = struct.unpack("<IH", payload[:6])
        info["dataLength"] = len(payload) - 6
        info["crcOk"] = crc == crc16(payload[6:])
    elif cid in ("FDLT", "DCRT"):
        (n,) = struct.unpack("<I", payload[:4])
        info["name"] = cstring(payload[4:4 + n])
        info["terminated"] = payload[4 + n - 1:4 + n] == b"\0" and len(payload) == n + 4
    elif cid == "FAPD":
        n, d = struct.unpack("<II", payload[:8])
        info["name"] = cstring(payload[8:8 + n])
        info["terminated"] = payload[8 + n - 1:8 + n] == b"\0"
        info["dataLength"] = d
        info["lengthOk"] = len(payload) == n + d + 8
        info["dataHex"] = payload[8 + n:8 + n + 16].hex()
    return info


def main():
    args = sys.argv[1:]
    key = iv = None
    if "--key" in args:
        key = bytes.fromhex(args[args.index("--key") + 1])
        iv = bytes.fromhex(args[args.index("--iv") + 1])
    image = open(args[0], "rb").read()
    result = {"size": len(image)}
    enciphered_payload = None
    if key is not None:
        image, enciphered_payload = decipher(image, key, iv)
    magic = image[:4].decode("latin-1")
    result["magic"] = magic
    v3 = magic == "TFI3"
    hsize = 40 if v3 else 32
    flags, vmaj, vmin, vbld, hmaj, hmin, hbld = struct.unpack("<HBBHBBH", image[4:14])
    result.update({
        "flags": flags,
        "version": "%d.%d.%d" % (vmaj, vmin, vbld),
        "hwversion": "%d.%d.%d" % (hmaj, hmin, hbld),
        "targetHex": image[14:30].hex(),
        "target": cstring(image[14:30]),
    })
    (crc,) = struct.unpack("<H", image[hsize - 2:hsize])
    result["headerCrcOk"] = crc == crc16(image[:hsize - 2])
    if v3:
        size, checksum = struct.unpack("<II", image[30:38])
        result["payloadSize"] = size
        result["payloadChecksum"] = checksum
        result["payloadSizeOk"] = size == len(image) - 40
        stored = enciphered_payload if enciphered_payload is not None else image[40:]
        result["payloadChecksumOk"] = checksum == crc16(stored)
    chunks = []
    pos = hsize
    while pos < len(image):
        if pos + 8 > len(image):
            result["truncated"] = True
            break
        cid = image[pos:pos + 4].decode("latin-1")
        (length,) = struct.unpack("<I", image[pos + 4:pos + 8])
        payload = image[pos + 8:pos + 8 + length]
        if len(payload) != length:
            result["truncated"] = True
            break
        chunks.append(chunk_info(cid, payload, v3))
        pos += 8 + length
    result["chunks"] = chunks
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
