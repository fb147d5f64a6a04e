// Descriptor cache: the descriptor bytes last read from a device, kept per serial and software
// version in "descr+<serial>+<version>" (raw bytes, no header) and noted under the record's
// "Descriptors" (SwVersion, DescriptorsFilename).
#include "Storage/LogLibrary.h"

#include "Common/debug.h"
#include "Storage/LibraryFiles.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <limits>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

bool LogLibrary::getDeviceDescriptors(const std::string& serial, const std::string& version,
                                      std::size_t& size, std::unique_ptr<unsigned char[]>& data)
{
    // With the cache disabled the call reports a miss without touching size or data.
    if (mOptions & LIBRARY_NO_DESCRIPTOR_CACHE)
        return false;
    DBG_DEBUG("LogLibrary::getDeviceDescriptors: reading descriptors from library cache.");
    // size is cleared at the start and is the result: each failure path leaves it 0, so the return
    // is size != 0 and data is replaced only on a full read.
    size = 0;
    std::string fileName;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const ptree* node = findDeviceNode(serial);
        if (node) {
            auto descriptors = node->get_child_optional("Descriptors");
            // A cached file is used only when its recorded SwVersion equals the requested version
            // string exactly; a file stored under another version is not found.
            if (descriptors && descriptors->get<std::string>("SwVersion", "") == version)
                fileName = descriptors->get<std::string>("DescriptorsFilename", "");
        }
    }
    // The lock covers only the index lookup; the file itself is read without it.
    if (fileName.empty())
        return false;
    const fs::path file = confinedPath(fileName);
    if (file.empty()) {
        DBG_ERROR("LogLibrary::getDeviceDescriptors: cache file outside the data directory: %s",
                  fileName.c_str());
        return false;
    }
    try {
        std::ifstream in(file.string(), std::ios::binary);
        if (!in)
            return false;
        // The length comes from seeking to the end; an empty file or a failed seek counts as a
        // miss.
        in.seekg(0, std::ios::end);
        const std::streamoff length = in.tellg();
        in.seekg(0, std::ios::beg);
        if (length <= 0 || !in)
            return false;
        auto buffer = std::make_unique<unsigned char[]>(static_cast<std::size_t>(length));
        in.read(reinterpret_cast<char*>(buffer.get()), length);
        if (in.gcount() != length)
            throw std::runtime_error("short read of " + file.string());
        data = std::move(buffer);
        size = static_cast<std::size_t>(length);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when reading descriptor file: %s", e.what());
        size = 0;
    }
    return size != 0;
}

void LogLibrary::setDeviceDescriptors(const std::string& serial, const std::string& version, std::size_t size,
                                      const unsigned char* data)
{
    if (mOptions & LIBRARY_NO_DESCRIPTOR_CACHE) {
        DBG_INFO("LogLibrary::setDeviceDescriptors: descriptor library cache is disabled.");
        return;
    }
    DBG_INFO("LogLibrary::setDeviceDescriptors: saving descriptors to library cache.");
    // Keeps one file per serial and version, both passed through safeName. Serial S1 and version
    // 2.0 give descr+S1+2.0 when safeName leaves both unchanged.
    const fs::path file =
        mDataPath / ("descr+" + StorageFiles::safeName(serial) + "+" + StorageFiles::safeName(version));
    ptree descriptors;
    descriptors.add("SwVersion", version);
    descriptors.add("DescriptorsFilename", file.string());

    // Held across the file write too: two writers of one cache file must not overlap.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    try {
        // A null pointer with a nonzero size is turned into an exception, so the failure is logged
        // like a write error.
        if (!data && size)
            throw std::runtime_error("no descriptor data");
        StorageFiles::writeBytesAtomically(file, data, size);
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when writing descriptor file: %s", e.what());
    }
    // The whole Descriptors subtree is replaced, so an older version's entry is dropped; for an
    // unknown serial only the file is written.
    if (ptree* node = findDeviceNode(serial)) {
        auto it = node->find("Descriptors");
        if (it == node->not_found())
            node->add_child("Descriptors", descriptors);
        else
            it->second = descriptors;
    }
    save();
}

std::string LogLibrary::getDescriptorsFilename(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const ptree* node = findDeviceNode(serial);
    // The recorded name is returned as stored, without confinedPath; empty means no device record
    // or no cached descriptors.
    return node ? node->get<std::string>("Descriptors.DescriptorsFilename", "") : std::string();
}

} // namespace Vermila
