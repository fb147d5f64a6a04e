// Loading stored device logs: markup and TML files (samples read one at a time when asked) and
// binary persistent-memory logs through the exercise-log parser.
#include "Storage/LogLibrary.h"

#include "Common/FileUtil.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Storage/LibraryFiles.h"
#include "Storage/TimelineSamples.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>

namespace Vermila
{

using boost::property_tree::ptree;

namespace fs = boost::filesystem;

namespace
{

// Slice header magics of a stored binary log, u32 little-endian: "PMEM" and "PM\0\0".
constexpr std::uint32_t kMagicPmem = 0x4D454D50;
constexpr std::uint32_t kMagicPm = 0x00004D50;
// When either magic opens a file, this many bytes are skipped before the parser's stream and are
// also taken off its byte budget.
constexpr std::size_t kSliceHeaderSize = 12;

// A TML document whose "Samples" element may be very large: the element is taken apart one
// "Sample" at a time instead of being parsed as a whole. Throws the reader's errors.
void read_tml(std::istream& input, ptree& result)
{
    std::stringstream rest;
    std::stringstream samples;
    // The Samples element is split off from the rest of the input. Only the rest is parsed below
    // as a whole tree, while the samples go to shredSamples.
    Util::streamNodeSlice("Samples", input, rest, samples, false);
    ptree document;
    Util::readXml(rest, document, boost::property_tree::xml_parser::trim_whitespace);
    ptree shredded;
    shredSamples(samples, shredded);
    // A shredded result replaces tml.DeviceLog.Samples only when it has a "Samples" child;
    // otherwise the document keeps whatever the rest held.
    if (!shredded.empty() && shredded.count("Samples"))
        document.put_child("tml.DeviceLog.Samples", shredded.get_child("Samples"));
    // The document is built in a local tree and swapped in last, so a throw from either reader
    // leaves `result` as it was.
    result.swap(document);
}

} // namespace

// Scans every device's Logs in order and takes the first entry whose Filename or TmlFilename
// equals the name. The pointer points into mIndex, so it stays usable only while the lock is held
// and the lists are unchanged. LOG_NODE returns the entry; any other type returns its device
// record.
ptree* LogLibrary::findNodeForFile(const std::string& fileName, NodeType type)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto devices = mIndex.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        for (auto& log : *logs) {
            if (log.second.get<std::string>("Filename", "") == fileName ||
                log.second.get<std::string>("TmlFilename", "") == fileName)
                return type == LOG_NODE ? &log.second : &device.second;
        }
    }
    return nullptr;
}

bool LogLibrary::loadLog(const ptree& deviceInfo, const std::string& logTime, ptree& result)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The entry's TmlFilename wins over Filename, so a converted log is read from its TML file. An
    // empty name builds an empty path, which falls to loadRawLog and fails.
    ptree* entry = findLogNode(deviceInfo.get<std::string>("serial", ""), logTime);
    if (!entry)
        return false;
    const std::string name = entry->count("TmlFilename") ? entry->get<std::string>("TmlFilename")
                                                         : entry->get<std::string>("Filename", "");
    const fs::path path = buildLogFilename(name);
    const std::string ext = path.extension().string();
    bool loaded;
    // Binary and TML files are read as whole documents; a file with any other extension is read as
    // plain XML.
    if (ext == ".bin")
        loaded = loadBinLog(path, result, true);
    else if (ext == ".tml")
        loaded = loadTmlLog(path, result, true);
    else
        loaded = loadRawLog(path, result, false);
    if (!loaded) {
        // The entry may have moved while the file was read (the index is the same tree, the
        // lock is held): look it up again before marking it.
        if (ptree* again = findLogNode(deviceInfo.get<std::string>("serial", ""), logTime)) {
            const std::string status = again->get<std::string>("ContentStatus", "");
            // Failures escalate: a first failure marks the entry "suspicious", a failure of a
            // "suspicious" entry marks it "invalid", and the index is saved at once.
            again->put("ContentStatus", status == "suspicious" ? "invalid" : "suspicious");
            save();
        }
    }
    return loaded;
}

bool LogLibrary::loadLog(const std::string& serial, const std::string& logTime, ptree& result)
{
    return loadLog(getDeviceInfoForLog(serial, logTime), logTime, result);
}

// Reads by file name without the log-time lookup, always in the short form (asDocument false). A
// failure here never changes ContentStatus, and a .bin file still needs an index entry that names
// it.
bool LogLibrary::loadLog(const std::string& fileName, ptree& result)
{
    const fs::path path = buildLogFilename(fileName);
    const std::string ext = path.extension().string();
    if (ext == ".bin")
        return loadBinLog(path, result, false);
    if (ext == ".tml")
        return loadTmlLog(path, result, false);
    return loadRawLog(path, result, false);
}

bool LogLibrary::loadBinLog(const fs::path& path, ptree& result, bool asDocument)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::string fileName = path.filename().string();
    // The binary file must be named by an index entry. Its device gives the model and the entry
    // gives the software version for the log options.
    const ptree* entry = findNodeForFile(fileName, LOG_NODE);
    if (!entry)
        return false;
    // For a whole document, a converted TML file is preferred when it exists and parses. If it is
    // missing or unreadable, the binary is parsed instead.
    if (asDocument && entry->count("TmlFilename")) {
        try {
            const fs::path tml = buildLogFilename(entry->get<std::string>("TmlFilename"));
            if (!tml.empty() && fs::exists(tml) && loadRawLog(tml, result, false))
                return true;
        } catch (const std::exception& e) {
            DBG_ERROR("LogLibrary::loadBinLog: Exception %s", e.what());
            return false;
        }
    }
    const ptree* device = findNodeForFile(fileName, DEVICE_NODE);
    if (!device)
        return false;
    ptree options;
    try {
        // A missing Model or SwVersion becomes an empty string. An exception from the options
        // lookup is logged and reported as false.
        if (!readLogOptions(device->get<std::string>("Model", ""), entry->get<std::string>("SwVersion", ""),
                            options))
            return false;
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::loadBinLog: Exception %s", e.what());
        return false;
    }
    return readBinaryLogFile(options, path, result, asDocument);
}

bool LogLibrary::readBinaryLogFile(const ptree& options, const fs::path& path, ptree& result, bool asDocument)
{
    DBG_INFO("LogLibrary::readBinaryLogFile: Reading of log %s.", path.string().c_str());
    Util::Stream stream(path.string());
    const std::uint64_t size = stream.getSize();
    // An empty file, or one the stream cannot size, is reported as unreadable.
    if (size == 0) {
        DBG_ERROR("LogLibrary::readBinaryLogFile: failed to read file: %s", path.string().c_str());
        return false;
    }
    std::size_t header = 0;
    {
        // Peeked with a reader of its own: the parser's stream starts at the first record.
        std::ifstream peek(path.string(), std::ios::binary);
        // A file shorter than four bytes fails this read and keeps header at zero, so the whole
        // file is parsed.
        unsigned char magic[4] = {};
        if (peek.read(reinterpret_cast<char*>(magic), 4)) {
            const std::uint32_t value =
                magic[0] | magic[1] << 8 | magic[2] << 16 | std::uint32_t(magic[3]) << 24;
            if (value == kMagicPmem || value == kMagicPm)
                header = kSliceHeaderSize;
        }
    }
    // Example: a 1036-byte file opening with a magic gives header 12 and budget 1024. An 8-byte
    // file with a magic gives budget 0 instead of wrapping around.
    const std::uint64_t budget = size > header ? size - header : 0;
    stream.skip(static_cast<unsigned long>(header));
    return Logging::PMemExerciseParser::parseSlice(result, stream, static_cast<std::size_t>(budget), options,
                                                   "", asDocument);
}

bool LogLibrary::loadTmlLog(const fs::path& path, ptree& result, bool asDocument)
{
    // The whole TML document is returned as parsed; only the short form streams the samples and
    // picks out parts.
    if (asDocument)
        return loadRawLog(path, result, false);
    ptree document;
    if (!loadRawLog(path, document, true) || document.empty())
        return false;
    // Each part is copied under a short key when present, and a missing part is skipped, so a file
    // with only a header still returns true. These keys already in `result` are replaced; its
    // other children are kept.
    const std::pair<const char*, const char*> parts[] = {{"header", "tml.DeviceLog.Header"},
                                                         {"Samples", "tml.DeviceLog.Samples"},
                                                         {"Apps", "tml.DeviceLog.Apps"},
                                                         {"R-R", "tml.DeviceLog.R-R"}};
    for (const auto& [key, from] : parts)
        if (auto node = document.get_child_optional(from))
            result.put_child(key, *node);
    return true;
}

bool LogLibrary::loadRawLog(const fs::path& path, ptree& result, bool streamSamples)
{
    DBG_INFO("LogLibrary: Reading of log %s.", path.string().c_str());
    try {
        // fs::exists can throw on an unreadable path, hence the try. A missing file is a plain
        // false without logging.
        if (path.empty() || !fs::exists(path))
            return false;
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary::loadRawLog: Exception %s", e.what());
        return false;
    }
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) {
        DBG_ERROR("LogLibrary: Reading of log %s failed.", path.string().c_str());
        return false;
    }
    try {
        if (streamSamples) {
            read_tml(in, result);
        } else {
            ptree document;
            Util::readXml(in, document, boost::property_tree::xml_parser::trim_whitespace);
            // A dive log file holds its dive under one root element "log"; the log is its content.
            if (document.size() == 1 && document.front().first == "log") {
                ptree dive;
                dive.swap(document.front().second);
                document.swap(dive);
            }
            // The tree is swapped in only after a successful parse, so a parse error leaves
            // `result` untouched.
            result.swap(document);
        }
    } catch (const std::exception& e) {
        DBG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return false;
    }
    return true;
}

} // namespace Vermila
