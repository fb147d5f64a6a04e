// Shared pieces of the watch-data tests: an offline watch with options, a recording area
// writer and tree builders.
#pragma once

#include "Device/Kestiva/PmemAreaWriter.h"
#include "tests/Device/Kestiva/CustomMode/CustomModeTestUtil.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace WatchDataTest
{

using Bytes = std::vector<std::uint8_t>;
using CustomModeTest::FakeWatch;
using CustomModeTest::parseXml;

// Records every write and finalize; each answers with the result set for it.
struct RecordingWriter : Kestiva::PmemAreaWriter {
    struct Write {
        std::uint32_t address;
        Bytes bytes;
    };
    std::vector<Write> writes;
    std::vector<std::uint32_t> finalizes;
    Task::TaskResult writeResult = Task::TASK_RESULT_OK;
    Task::TaskResult finalizeResult = Task::TASK_RESULT_OK;

    Task::TaskResult writePmemRaw(std::uint32_t address, const std::uint8_t* data,
                                  std::uint32_t length) override
    {
        writes.push_back({address, Bytes(data, data + length)});
        return writeResult;
    }
    Task::TaskResult writePmemRawFinalize(std::uint32_t address) override
    {
        finalizes.push_back(address);
        return finalizeResult;
    }
};

// A list of byte strings as the web service's tree: each child has "binarydata" values.
inline boost::property_tree::ptree byteList(const std::vector<std::vector<long long>>& items,
                                            const char* key = "rule")
{
    boost::property_tree::ptree list;
    for (const auto& item : items) {
        boost::property_tree::ptree entry;
        boost::property_tree::ptree& data = entry.put_child("binarydata", boost::property_tree::ptree());
        for (long long v : item)
            data.add("byte", v);
        list.add_child(key, entry);
    }
    return list;
}

inline std::uint32_t u32At(const std::uint8_t* p, std::size_t offset)
{
    return static_cast<std::uint32_t>(p[offset] | (p[offset + 1] << 8) | (p[offset + 2] << 16) |
                                      (static_cast<std::uint32_t>(p[offset + 3]) << 24));
}

} // namespace WatchDataTest
