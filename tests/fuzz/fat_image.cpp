// Hostile FAT images: the input is a whole memory image (boot sector, FATs, directories);
// the module lists, opens, reads and writes through it and must end every walk.
#include "Filesystem/Fat/Fat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

// `used`: the marks that the files of the walk share, as img_unpack reads them.
void walk(Vermila::FatFS& fs, const std::string& dir, int depth, Fat::ChainMarks& used)
{
    Vermila::FatFS::iterator it = fs.readDir(dir.c_str());
    int entries = 0;
    for (++it; !it.isEnd() && entries < 64; ++it, ++entries) {
        const std::string name = it.fileName();
        if (name == "." || name == "..")
            continue;
        const std::string path = (dir == "/" ? dir : dir + "/") + name;
        if (it.isDir()) {
            if (depth < 4)
                walk(fs, path, depth + 1, used);
            continue;
        }
        std::vector<std::uint8_t> buf(4096);
        if (std::unique_ptr<Vermila::FatFS::File> g(fs.open(path.c_str(), used)); g) {
            g->read(buf.data(), buf.size());
            g->seek(g->size() / 2);
            g->read(buf.data(), buf.size());
            g->seek(0);
            g->read(buf.data(), 100);
        }
        std::unique_ptr<Vermila::FatFS::File> f(fs.open(path.c_str()));
        if (!f)
            continue;
        f->read(buf.data(), buf.size());
        f->seek(f->size() / 2);
        f->read(buf.data(), 100);
        f->seek(0);
        f->write("zz", 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    // Images are whole sectors, at least 64 KiB, and as large as their boot sector's sector count
    // up to 40 MiB (enough for FAT32); the fuzzer's bytes start the image and the rest stays
    // zero, so seeds can be cut after their last used sector.
    std::size_t bytes = std::max<std::size_t>((size + 511) / 512 * 512, 128 * 512);
    if (size >= 36) {
        std::size_t total = data[19] | (data[20] << 8);
        if (total == 0)
            total = data[32] | (data[33] << 8) | (data[34] << 16) | (std::size_t(data[35]) << 24);
        bytes = std::max(bytes, std::min<std::size_t>(total, 80 * 1024) * 512);
    }
    std::vector<unsigned char> image(bytes);
    std::copy(data, data + size, image.begin());
    Vermila::FatFS fs(image.data(), image.size());
    // A cache of 8 sectors instead of 8,192, which no image of this size fills: the cache is
    // emptied inside the passes over directories and between the steps of the walk, as on large
    // volumes.
    fs.setCacheSectors(8);
    Fat::ChainMarks used;
    walk(fs, "/", 0, used);
    std::unique_ptr<Vermila::FatFS::File> f(fs.create("NEWFILE.TXT"));
    if (f)
        f->write("hello", 5);
    fs.mkdir("NEWDIR");
    return 0;
}
