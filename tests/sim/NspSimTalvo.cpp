/*
 * Builds FAT volume images with the external mkfs.fat, mmd and mcopy tools run through the shell,
 * then hands their contents to the simulator, either as files served through NspSimFiles or as raw
 * bytes laid into the device's external flash. Every path put into a command goes through quoted()
 * before run() executes it. Files made along the way live in a ScratchDir that is deleted when the
 * function returns. installPMemVolume builds its own image with buildFatImage; serveFatImage reads
 * an image that already exists.
 */
#include "tests/sim/NspSimTalvo.h"

#include "tests/TestSupport.h"
#include "tests/sim/NspSimDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace fs = std::filesystem;

namespace Sim
{

namespace
{

// One shell word: the text in single quotes, a quote inside as '\''.
std::string quoted(const std::string& text)
{
    // Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and opens a
    // new one.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool run(const std::string& command)
{
    // The braces group the whole command, so the redirection also silences every part of a chain
    // joined by || or &&; true only for exit status 0.
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A fresh directory below the temporary directory, removed with the object.
struct ScratchDir {
    ScratchDir()
    {
        // The process id and a counter make each name unique within a run; remove_all clears
        // anything left behind under the same name.
        static unsigned s_count = 0;
        path = fs::temp_directory_path() /
               ("nsp_sim_fat_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir()
    {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

} // namespace

bool haveFatTools()
{
    // mkfs.fat is also accepted at /usr/sbin, which is often not on a user's PATH.
    return run("(command -v mkfs.fat || test -x /usr/sbin/mkfs.fat) && command -v mmd && command -v mcopy");
}

std::string buildFatImage(const std::string& image, const std::vector<SimFatEntry>& entries,
                          unsigned kibibytes)
{
    std::error_code ec;
    // Any earlier file at the path is removed first so that mkfs.fat -C creates the image from
    // nothing; the error code keeps a missing file from throwing.
    fs::remove(image, ec);
    const std::string mkfs = run("command -v mkfs.fat") ? "mkfs.fat" : "/usr/sbin/mkfs.fat";
    if (!run(mkfs + " -C " + quoted(image) + " " + std::to_string(kibibytes)))
        return "mkfs.fat failed for " + image;
    ScratchDir scratch;
    for (const SimFatEntry& entry : entries) {
        const std::string target = quoted("::/" + entry.path);
        if (!entry.data) {
            if (!run("mmd -i " + quoted(image) + " " + target))
                return "mmd failed for " + entry.path;
            continue;
        }
        // Every file entry is staged through the same scratch file, truncated on each pass.
        const fs::path source = scratch.path / "file";
        std::ofstream(source, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(entry.data->data()),
                   static_cast<std::streamsize>(entry.data->size()));
        // Returns at the first failure, so the image can hold the earlier entries; -n and -o keep
        // mcopy from stopping to ask before it overwrites.
        if (!run("mcopy -n -o -i " + quoted(image) + " " + quoted(source.string()) + " " + target))
            return "mcopy failed for " + entry.path;
    }
    return {};
}

std::string serveFatImage(NspSimFiles& files, const std::string& image, const std::string& drive)
{
    ScratchDir scratch;
    const fs::path out = scratch.path / "root";
    fs::create_directories(out);
    // An empty volume has nothing for '::*' to match; mdir tells an empty volume from a bad one.
    if (!run("mcopy -s -n -m -i " + quoted(image) + " '::*' " + quoted(out.string())) &&
        !run("mdir -i " + quoted(image) + " ::/"))
        return "mcopy could not read " + image;
    // The drive root is added first, so an empty volume still serves an empty drive.
    files.addDirectory(drive);
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
        // Example: out/dives/LOG0001.BIN becomes "0:/dives/LOG0001.BIN"; the iterator yields a
        // directory before its contents, so each parent is added before its children.
        const std::string path = drive + "/" + fs::relative(it->path(), out).generic_string();
        if (it->is_directory()) {
            files.addDirectory(path);
            continue;
        }
        files.setFile(path, TestSupport::readFileBytes(it->path()));
    }
    return {};
}

std::string installPMemVolume(NspSimDevice& device, const SimBytes& pmem, std::uint32_t offset,
                              unsigned kibibytes)
{
    ScratchDir scratch;
    const std::string image = (scratch.path / "volume.img").string();
    const std::string failed = buildFatImage(image, {{"OQPMEM.DAT", pmem}}, kibibytes);
    if (!failed.empty())
        return failed;
    const SimBytes volume = TestSupport::readFileBytes(image);
    SimBytes flash = device.image(SimArea::ExtFlash);
    // offset is checked before the subtraction so that flash.size() - offset cannot wrap. Example:
    // a 4 MiB flash at offset 1 MiB takes a volume of up to 3 MiB.
    if (volume.empty() || offset > flash.size() || volume.size() > flash.size() - offset)
        return "the volume does not fit the external flash";
    std::copy(volume.begin(), volume.end(), flash.begin() + offset);
    // Only the copied range changes; the rest of the flash keeps its bytes.
    device.setImage(SimArea::ExtFlash, std::move(flash));
    return {};
}

} // namespace Sim
