#!/usr/bin/env python3
"""Writes the named seeds of the FAT fuzz targets `fat_image` and `zib_fat_unpack`.

    python3 tests/Filesystem/Fat/gen_fat_seeds.py tests/fuzz/corpus

The images are made by dosfstools, sfdisk and mtools (mkfs.fat, sfdisk, mcopy) and then damaged
by patching their FATs and directory entries, so that the seeds reach:
  - a FAT12 volume behind a partition table (the first entry points at sector 8);
  - a FAT32 file whose chain loops back after 10 of its 40 clusters, within its size;
  - 14 root entries sharing a one-cluster loop, each claiming 60 MiB;
  - files sharing clusters without a loop: 12 root entries on the chain and size of A.TXT
    (FAT32), and a FAT16 volume whose subdirectory holds a file on the first cluster of another
    and a file whose chain leads into the tail of A.TXT's;
  - boot sectors that hold no FAT volume: NTFS, exFAT, a master boot record that starts with a
    jump and has no partition;
  - a sound FAT12 volume whose file A.TXT spans 40 clusters, followed by directories too large
    for the targets' cache of 8 sectors: 300 files in the root (of 512 entries) and 80 in SUB, so
    that the cache is emptied inside the passes that index them.
Every image is 64 KiB or less, but for the FAT16 one (2 MiB, the least that holds the 4,085
clusters of a FAT16 volume) and the large directories (300 KiB). `fat_image` pads its input with zeros up to the volume's size, so
its copies of the FAT32 images end after their last sector that is not zero; `zib_fat_unpack`
reads the image file as it is, so its copies are whole. The file the loops hang on is A.TXT,
which `zib_fat_unpack` also extracts. The output is the same on every run (fixed volume ids and
times).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
FIXED_TIME = 1262304000  # 2010-01-01, for the files that mcopy copies
TOOL_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", SOURCE_DATE_EPOCH=str(FIXED_TIME),
                PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def run(*args, stdin=None):
    subprocess.run(args, input=stdin, env=TOOL_ENV, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, text=stdin is not None)


def pattern(n, seed):
    out = bytearray(n)
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def host_files(work, files):
    """Writes files {name: bytes} below work/src with a fixed time; returns their paths."""
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    paths = []
    for name, data in files.items():
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (FIXED_TIME, FIXED_TIME))
        paths.append(path)
    return paths


class Fat32:
    """A FAT32 image of one sector per cluster, patched in memory."""

    def __init__(self, image):
        self.image = image
        spc, self.reserved, self.fats = struct.unpack_from("<BHB", image, 13)
        assert spc == 1
        self.fat_sectors, _, _, self.root = struct.unpack_from("<IHHI", image, 36)

    def set_fat(self, cluster, value):
        for copy in range(self.fats):
            struct.pack_into("<I", self.image, (self.reserved + copy * self.fat_sectors) * SECTOR + 4 * cluster,
                             value)

    def cluster_offset(self, cluster):
        return (self.reserved + self.fats * self.fat_sectors + cluster - 2) * SECTOR

    def root_entry(self, index):
        return self.cluster_offset(self.root) + 32 * index

    def first_cluster(self, index):
        at = self.root_entry(index)
        hi, = struct.unpack_from("<H", self.image, at + 20)
        lo, = struct.unpack_from("<H", self.image, at + 26)
        return hi << 16 | lo


def fat32_image(work, files):
    """A 64 KiB FAT32 volume (mkfs.fat; 94 clusters of 512 bytes) holding files {short name:
    bytes} in its root, each in a run of clusters from cluster 3 on. mtools takes a volume of so
    few clusters for FAT16 and cannot fill it, so the entries, chains and data are written here."""
    path = os.path.join(work, "fat32.img")
    if os.path.exists(path):
        os.remove(path)
    run("mkfs.fat", "-F", "32", "-s", "1", "--invariant", "-C", path, "64")
    with open(path, "rb") as f:
        fat = Fat32(bytearray(f.read()))
    cluster = fat.root + 1
    for index, (name, data) in enumerate(files.items()):
        base, _, ext = name.partition(".")
        entry = bytearray(32)
        entry[0:11] = (base.ljust(8) + ext.ljust(3)).encode()
        entry[11] = 0x20
        struct.pack_into("<HHHHHHHI", entry, 14, 0, 0x3C21, 0x3C21, cluster >> 16, 0, 0x3C21, cluster & 0xFFFF,
                         len(data))
        at = fat.root_entry(index)
        fat.image[at:at + 32] = entry
        count = max(1, (len(data) + SECTOR - 1) // SECTOR)
        for k in range(count):
            fat.set_fat(cluster + k, cluster + k + 1 if k + 1 < count else 0x0FFFFFFF)
        offset = fat.cluster_offset(cluster)
        fat.image[offset:offset + len(data)] = data
        cluster += count
    # The FSInfo sector (sector 1): the free cluster count and the next free cluster.
    struct.pack_into("<II", fat.image, SECTOR + 488, 94 - (cluster - 2), cluster)
    return fat


def loop_in_size(work):
    # A.TXT: 20,000 bytes, 40 clusters; its tenth cluster leads back to its first.
    fat = fat32_image(work, {"A.TXT": pattern(20000, 1), "GOOD.TXT": pattern(100, 2)})
    assert fat.image[fat.root_entry(0):fat.root_entry(0) + 11] == b"A       TXT"
    first = fat.first_cluster(0)
    fat.set_fat(first + 9, first)
    return bytes(fat.image)


def shared_loop(work):
    # A.TXT and F01.BIN to F13.BIN: one cluster that leads to itself, 60 MiB each.
    fat = fat32_image(work, {"A.TXT": pattern(100, 3)})
    assert fat.image[fat.root_entry(0):fat.root_entry(0) + 11] == b"A       TXT"
    loop = fat.first_cluster(0)
    fat.set_fat(loop, loop)
    entry = bytearray(fat.image[fat.root_entry(0):fat.root_entry(1)])
    struct.pack_into("<I", entry, 28, 60 << 20)
    for i in range(14):
        entry[0:11] = b"A       TXT" if i == 0 else b"F%02d     BIN" % i
        at = fat.root_entry(i)
        fat.image[at:at + 32] = entry
    return bytes(fat.image)


def shared_chain(work):
    # A.TXT (3,000 bytes, 6 clusters) and S01.BIN to S12.BIN on its first cluster, with its size.
    fat = fat32_image(work, {"A.TXT": pattern(3000, 6), "GOOD.TXT": pattern(100, 7)})
    assert fat.image[fat.root_entry(0):fat.root_entry(0) + 11] == b"A       TXT"
    entry = bytearray(fat.image[fat.root_entry(0):fat.root_entry(1)])
    for i in range(1, 13):
        entry[0:11] = b"S%02d     BIN" % i
        at = fat.root_entry(1 + i)
        fat.image[at:at + 32] = entry
    return bytes(fat.image)


def shared_tail(work):
    # A FAT16 volume (mkfs.fat, mcopy; clusters of 512 bytes): A.TXT (5,000 bytes) in the root,
    # SUB/B.BIN, SUB/C.BIN and SUB/D.BIN. D.BIN's entry names B.BIN's first cluster; C.BIN's
    # second cluster leads to A.TXT's fourth, so C.BIN shares A.TXT's tail.
    path = os.path.join(work, "fat16.img")
    if os.path.exists(path):
        os.remove(path)
    run("mkfs.fat", "-F", "16", "-s", "1", "--invariant", "-C", path, "2080")
    run("mcopy", "-i", path, *host_files(work, {"A.TXT": pattern(5000, 8)}), "::")
    run("mmd", "-i", path, "::/SUB")
    run("mcopy", "-i", path, *host_files(work, {"B.BIN": pattern(1500, 9), "C.BIN": pattern(4000, 10),
                                                "D.BIN": pattern(1000, 11)}), "::/SUB")
    with open(path, "rb") as f:
        image = bytearray(f.read())
    reserved, fats, root_entries = struct.unpack_from("<HBH", image, 14)
    fat_sectors, = struct.unpack_from("<H", image, 22)
    assert image[13] == 1 and fat_sectors * SECTOR // 2 >= 4085
    root = (reserved + fats * fat_sectors) * SECTOR
    data = root + root_entries * 32

    def entry(directory, name):
        for at in range(directory, directory + SECTOR, 32):
            if image[at:at + 11] == name:
                return at
        raise AssertionError(name)

    def first(at):
        return struct.unpack_from("<H", image, at + 26)[0]

    def set_fat(cluster, value):
        for copy in range(fats):
            struct.pack_into("<H", image, (reserved + copy * fat_sectors) * SECTOR + 2 * cluster, value)

    a = first(entry(root, b"A       TXT"))
    sub = data + (first(entry(root, b"SUB        ")) - 2) * SECTOR
    b, c, d = (entry(sub, name) for name in (b"B       BIN", b"C       BIN", b"D       BIN"))
    struct.pack_into("<H", image, d + 26, first(b))
    set_fat(first(c) + 1, a + 3)
    return bytes(image)


def partition_fat12(work):
    # A master boot record (sfdisk) whose first entry points at a FAT12 volume at sector 8.
    path = os.path.join(work, "part.img")
    with open(path, "wb") as f:
        f.truncate(64 * 1024)
    run("sfdisk", "-q", path, stdin="label: dos\nlabel-id: 0x5eed0013\nstart=8, type=1\n")
    run("mkfs.fat", "-F", "12", "--invariant", "--offset", "8", path, "60")
    run("mmd", "-i", path + "@@4096", "::/SUB")
    run("mcopy", "-i", path + "@@4096", *host_files(work, {"A.TXT": pattern(3000, 4)}), "::")
    run("mcopy", "-i", path + "@@4096", *host_files(work, {"B.TXT": pattern(700, 5)}), "::/SUB")
    with open(path, "rb") as f:
        return f.read()


def large_directory(work):
    # A FAT12 volume (mkfs.fat, mcopy; clusters of 512 bytes, a root of 512 entries): A.TXT
    # (20,000 bytes), F000.TXT to F299.TXT (1 to 200 bytes) in the root, SUB/G00.TXT to G79.TXT.
    path = os.path.join(work, "large_dir.img")
    if os.path.exists(path):
        os.remove(path)
    run("mkfs.fat", "-F", "12", "-s", "1", "-r", "512", "--invariant", "-C", path, "300")
    run("mcopy", "-i", path, *host_files(work, {"A.TXT": pattern(20000, 12)}), "::")
    run("mcopy", "-i", path, *host_files(work, {"F%03d.TXT" % i: pattern(1 + i % 200, 100 + i)
                                                for i in range(300)}), "::")
    run("mmd", "-i", path, "::/SUB")
    run("mcopy", "-i", path, *host_files(work, {"G%02d.TXT" % i: pattern(1 + i, 400 + i) for i in range(80)}),
        "::/SUB")
    with open(path, "rb") as f:
        return f.read()


def signed_sector(patches):
    s = bytearray(SECTOR)
    s[510:512] = b"\x55\xaa"
    for at, data in patches:
        s[at:at + len(data)] = data
    return bytes(s)


def ntfs_boot_sector():
    return signed_sector([(0, b"\xeb\x52\x90NTFS    \x00\x02\x08"), (21, b"\xf8\x00\x00\x3f\x00\xff\x00"),
                          (40, struct.pack("<Q", 2047)), (48, struct.pack("<Q", 4)), (56, struct.pack("<Q", 2)),
                          (64, b"\xf6")])


def exfat_boot_sector():
    return signed_sector([(0, b"\xeb\x76\x90EXFAT   "), (72, struct.pack("<Q", 2048)),
                          (80, struct.pack("<IIIII", 128, 8, 256, 224, 4)), (104, b"\x00\x01"), (108, b"\x09\x03\x01")])


def boot_record_with_jump():
    return signed_sector([(0, b"\xeb\x63\x90\xfa\x31\xc0\x8e\xd8\x8e\xd0\xbc\x00\x7c\xfb")])


def trimmed(image):
    """The image up to its last sector that is not all zeros."""
    end = len(image)
    while end > SECTOR and not any(image[end - SECTOR:end]):
        end -= SECTOR
    return image[:end]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_fat_seeds.py <corpus directory>")
    corpus = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="fat_seeds_") as work:
        images = {
            "partition_fat12": partition_fat12(work),
            "loop_in_size_fat32": loop_in_size(work),
            "shared_loop_fat32": shared_loop(work),
            "shared_chain_fat32": shared_chain(work),
            "shared_tail_fat16": shared_tail(work),
            "ntfs_boot_sector": ntfs_boot_sector(),
            "exfat_boot_sector": exfat_boot_sector(),
            "mbr_jump_no_partition": boot_record_with_jump(),
            "large_directory_fat12": large_directory(work),
        }
    for name, image in images.items():
        for target, file_name, data in (("fat_image", name, trimmed(image)),
                                        ("zib_fat_unpack", name + ".img", image)):
            os.makedirs(os.path.join(corpus, target), exist_ok=True)
            with open(os.path.join(corpus, target, file_name), "wb") as f:
                f.write(data)
            print(os.path.join(target, file_name), len(data))


if __name__ == "__main__":
    main()
