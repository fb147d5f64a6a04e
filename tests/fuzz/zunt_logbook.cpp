// The Zunt watch's log book as it arrives: a TBEM message decoded with the watch's log-book
// descriptors (the input may carry descriptor chunks of its own), then the load list and the
// latest unsynced move taken from it. Nothing is read from a device or written to disk.
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Device/Kestiva/Zunt/ZuntTmlPaths.h"
#include "libtbem/src/BTML.h"

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Each descriptor becomes one chunk after the 8-byte header: a 0 byte, a length byte, then a
// payload of the id, a 0 byte and the descriptor text; the id's zero high byte limits ids to 255
// here.
std::vector<std::uint8_t> logBookDescriptors()
{
    std::vector<std::uint8_t> blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::pair<std::uint8_t, std::string> entries[] = {
        {10, "<PTH>tml.DeviceLogBook.Summary.Count\n<FRM>uint32\n"},
        {11, "<PTH>tml.DeviceLogBook.Summary.UnsyncedQvLogCount\n<FRM>uint32\n"},
        {12, "<PTH>tml.DeviceLogBook.Summary.Entries+Entry{E\n"},
        {13, "<PTH>E.Time\n<FRM>utf8\n"},
        {14, "<PTH>E.IsQvSynced\n<FRM>bool\n"},
        {15, "<PTH>E.MemArea.StartAddress1\n<FRM>int32\n"},
        {16, "<PTH>E.MemArea.EndAddress1\n<FRM>int32\n"},
        {17, "<PTH>E.MemArea.StartAddress2\n<FRM>int32\n"},
        {18, "<PTH>E.MemArea.EndAddress2\n<FRM>int32\n"},
        {19, "<PTH>}\n<FRM>uint8\n"},
    };
    for (const auto& [id, text] : entries) {
        std::vector<std::uint8_t> payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        blob.push_back(0);
        // The length must fit one byte: the longest payload here is well under 256, but a longer
        // text would wrap silently.
        blob.push_back(static_cast<std::uint8_t>(payload.size()));
        blob.insert(blob.end(), payload.begin(), payload.end());
    }
    return blob;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Both are built once per process; the device is reused for every input.
    static const std::vector<std::uint8_t> descriptors = logBookDescriptors();
    static ZuntDevice device(NspExtendedDeviceInfo{}, nullptr);
    // A fresh descriptor set per input, so descriptor chunks carried by one input cannot change
    // how the next input decodes.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    boost::property_tree::ptree tree;
    try {
        // The log-book descriptors go in first so ids 10 to 19 are known before the input is
        // decoded; either decode throwing ends the run quietly.
        parser.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
        tree = parser.decode(data, static_cast<std::uint32_t>(size));
    } catch (const std::exception&) {
        return 0;
    }
    // The separator is given as '.', so the key is split at dots into nested children.
    auto entries =
        tree.get_child_optional(boost::property_tree::ptree::path_type(Zunt::kLogBookEntriesKey, '.'));
    if (!entries)
        return 0;
    // Each filter is tried on the same entries.
    for (auto filter : {ZuntDevice::MOVES_ALL, ZuntDevice::MOVES_NEW, ZuntDevice::MOVES_LATEST_UNSYNCED}) {
        const boost::property_tree::ptree list = device.getLogsToLoad(*entries, filter);
        // Only children keyed "Entry" are checked; a missing Size1 or Size2 counts as 0, so an
        // entry whose two sizes sum above kMaxPMemReadSize stops the run.
        for (const auto& [key, entry] : list)
            if (key == "Entry" && entry.get<unsigned>("Size1", 0) + entry.get<unsigned>("Size2", 0) >
                                      ZuntDevice::kMaxPMemReadSize)
                __builtin_trap();
    }
    return 0;
}
