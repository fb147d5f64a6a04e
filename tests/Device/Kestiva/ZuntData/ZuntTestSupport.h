// A descriptor set of the Zunt watch's area list, points of interest and credentials, the
// encoded messages of them, and a fake watch link that records what the units send.
#pragma once

#include "Common/FileUtil.h"
#include "Device/Kestiva/Zunt/ZuntWatchLink.h"
#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ZuntTest
{

using Bytes = std::vector<std::uint8_t>;
using boost::property_tree::ptree;

// One table of descriptor ids and text lines feeds both zuntDescriptors and zuntDescriptorBlob, so
// the parser's set and the blob always carry the same descriptors. The static is built once, on
// the first call.
inline const std::vector<std::pair<std::uint16_t, std::vector<std::string>>>& descriptorTexts()
{
    static const std::vector<std::pair<std::uint16_t, std::vector<std::string>>> texts = {
        {1, {"<PTH>tml+BinaryDataArea.Name", "<FRM>utf8"}},
        {2, {"<PTH>tml.BinaryDataArea.Address", "<FRM>uint32"}},
        {3, {"<PTH>tml.BinaryDataArea.Size", "<FRM>uint32"}},
        {4, {"<PTH>tml.BinaryDataArea.Checksum", "<FRM>utf8"}},
        {5, {"<PTH>tml+WayPoint.Name", "<FRM>utf8"}},
        {6, {"<PTH>tml.WayPoint.Type", "<FRM>uint8"}},
        {7, {"<PTH>tml.WayPoint.SubType", "<FRM>uint8"}},
        {8, {"<PTH>tml.WayPoint.Timestamp", "<FRM>utf8"}},
        {9, {"<PTH>tml.WayPoint.Altitude", "<FRM>int16"}},
        {10, {"<PTH>tml.WayPoint.Flags", "<FRM>uint8"}},
        {11, {"<PTH>tml.WayPoint.TypeIndex", "<FRM>uint8"}},
        {12, {"<PTH>tml.WayPoint.Latitude", "<FRM>int32"}},
        {13, {"<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserName", "<FRM>utf8"}},
        {14, {"<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserKey", "<FRM>utf8"}},
        // The element itself, which a query names.
        {15, {"<PTH>tml.DeviceSettings.Personal.QoveloCredentials", "<FRM>utf8"}},
    };
    return texts;
}

inline Bytes descriptorPayload(std::uint16_t id, const std::vector<std::string>& entries)
{
    // Payload layout: the id as two little-endian bytes, then each text line followed by '\n'. For
    // example, id 13 starts with 0x0D 0x00, and the high byte is 0 for every id in the table.
    Bytes p{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    for (const auto& e : entries) {
        p.insert(p.end(), e.begin(), e.end());
        p.push_back('\n');
    }
    return p;
}

// Each call builds a new set by parsing every payload in table order. It throws runtime_error
// naming the first id that the parser rejects.
inline std::shared_ptr<BTML::TmlDescriptor> zuntDescriptors()
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    for (const auto& [id, entries] : descriptorTexts()) {
        const Bytes p = descriptorPayload(id, entries);
        if (!set->parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size())))
            throw std::runtime_error("descriptor " + std::to_string(id));
    }
    return set;
}

// The descriptor blob as the watch's path-descriptor stream carries it.
inline Bytes zuntDescriptorBlob()
{
    // The blob starts with these eight ASCII bytes. After them, each descriptor is a record: a 0
    // byte, a length and the payload.
    Bytes blob{'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    for (const auto& [id, entries] : descriptorTexts()) {
        const Bytes p = descriptorPayload(id, entries);
        blob.push_back(0);
        // Short payloads take a single length byte. A payload of 255 bytes or more takes 0xFF
        // followed by four little-endian length bytes, so a single length byte is never 0xFF. For
        // example, 300 bytes gives 00 FF 2C 01 00 00.
        if (p.size() >= 255) {
            blob.push_back(0xFF);
            for (int i = 0; i < 4; ++i)
                blob.push_back(static_cast<std::uint8_t>(p.size() >> (8 * i)));
        } else {
            blob.push_back(static_cast<std::uint8_t>(p.size()));
        }
        blob.insert(blob.end(), p.begin(), p.end());
    }
    return blob;
}

// A new parser is made over a new descriptor set for each call. A zero result from encode is
// treated as failure and throws. The encoded bytes are copied out before the parser is destroyed.
inline Bytes encode(const ptree& tree)
{
    BTML::TmlParser parser(zuntDescriptors());
    if (parser.encode(tree, "", 0) == 0)
        throw std::runtime_error("encode");
    return Bytes(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
}

// Returns whatever tree the parser gives back, with no check of its own.
inline ptree decode(const Bytes& bytes)
{
    BTML::TmlParser parser(zuntDescriptors());
    return parser.decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// One entry of the watch's area list. The checksum may be empty, as it is for an area that has
// never been finalised.
struct Area {
    std::string name;
    std::uint32_t address;
    std::uint32_t size;
    std::string checksum;
};

// The raw area list as it decodes from the watch: "tml.BinaryDataAreas".
inline ptree rawAreas(const std::vector<Area>& areas)
{
    // Each area becomes a "BinaryDataArea" child, in the given order. Duplicates are kept, because
    // push_back never merges children, and put stores Address and Size as text.
    ptree tree;
    ptree& list = tree.put_child("tml.BinaryDataAreas", ptree());
    for (const Area& a : areas) {
        ptree e;
        e.put("Name", a.name);
        e.put("Address", a.address);
        e.put("Size", a.size);
        e.put("Checksum", a.checksum);
        list.push_back({"BinaryDataArea", e});
    }
    return tree;
}

// The watch's answer with the list: "tml" holding the entries.
inline Bytes areaMessage(const std::vector<Area>& areas)
{
    // The entries move up to sit directly under "tml", without the BinaryDataAreas level, before
    // the tree is encoded.
    ptree tml;
    tml.put_child("tml", rawAreas(areas).get_child("tml.BinaryDataAreas"));
    return encode(tml);
}

// Each override answers from the public fields below, which a test sets beforehand. Most overrides
// also record the call in `calls` and keep what was sent in a vector of its own kind.
class FakeZuntLink : public Zunt::ZuntWatchLink
{
  public:
    struct Write {
        std::uint32_t address;
        Bytes bytes;
        std::uint32_t timeout;
    };

    std::shared_ptr<BTML::TmlDescriptor> descriptors() override { return descriptorSet; }
    std::uint32_t maxPacketDataLength() override { return 1024; }
    std::string model() override { return modelName; }
    std::string version() override { return versionText; }
    // The serial is always "SIM1", and the packet length is always 1024.
    std::string serialNumber() override { return "SIM1"; }
    bool supportsUtf8Encoding() override { return utf8; }
    bool needsWaypointMapping() override { return mapping; }
    boost::filesystem::path dataDirectory() override { return dataDir; }

    // Every read is counted. areaBytes is handed out only when areaResult is OK; otherwise `data`
    // is left as it was.
    Task::TaskResult readBinaryAreas(Bytes& data) override
    {
        ++areaReads;
        if (areaResult == Task::TASK_RESULT_OK)
            data = areaBytes;
        return areaResult;
    }
    // Any address and length gives `length` bytes of 0xA5, always with OK.
    Task::TaskResult readPmemRaw(std::uint32_t address, std::uint32_t length, Bytes& data) override
    {
        calls.push_back("read " + std::to_string(address));
        data.assign(length, 0xA5);
        return Task::TASK_RESULT_OK;
    }
    // Every write is recorded, including one that is made to fail because its address is in
    // failingWrites.
    Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data,
                                  std::uint32_t timeout) override
    {
        calls.push_back("write " + std::to_string(address));
        writes.push_back({address, Bytes(data.begin(), data.end()), timeout});
        return failingWrites.count(address) ? Task::TASK_RESULT_ERROR : Task::TASK_RESULT_OK;
    }
    Task::TaskResult finalizeWithChecksum(std::uint32_t address, const std::string& checksum) override
    {
        calls.push_back("finalize " + std::to_string(address));
        finalizes.push_back({address, checksum});
        return finalizeResult;
    }
    // failedAddress is set to the first item found in refusedInBatch. batchResult is returned
    // either way, so a test can report a refused address next to an OK result.
    Task::TaskResult finalizeArray(const std::vector<FinalizeItem>& items,
                                   std::optional<std::uint32_t>& failedAddress) override
    {
        calls.push_back("batch " + std::to_string(items.size()));
        batches.push_back(items);
        failedAddress.reset();
        for (const auto& item : items)
            if (refusedInBatch.count(item.address)) {
                failedAddress = item.address;
                break;
            }
        return batchResult;
    }
    // Answers poiCountValue and, unlike the other operations, records no call.
    Task::TaskResult poiCount(std::uint32_t& count) override
    {
        count = poiCountValue;
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult loadPois(Bytes& data) override
    {
        calls.push_back("load pois");
        data = poiBytes;
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult erasePois() override
    {
        calls.push_back("erase pois");
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult savePois(std::span<const std::uint8_t> data) override
    {
        calls.push_back("save pois");
        savedPois.assign(data.begin(), data.end());
        return Task::TASK_RESULT_OK;
    }
    // pathGet and pathSet share pathResult. The query is kept in lastQuery, and each pathSet
    // payload is kept in pathWrites.
    Task::TaskResult pathGet(std::span<const std::uint8_t> query, Bytes& answer) override
    {
        calls.push_back("path get");
        lastQuery.assign(query.begin(), query.end());
        answer = pathAnswer;
        return pathResult;
    }
    Task::TaskResult pathSet(std::span<const std::uint8_t> data) override
    {
        calls.push_back("path set");
        pathWrites.emplace_back(data.begin(), data.end());
        return pathResult;
    }
    void recordSatelliteSync(int group) override { syncs.push_back(group); }

    // Each fake link parses a descriptor set of its own when it is constructed.
    std::shared_ptr<BTML::TmlDescriptor> descriptorSet = zuntDescriptors();
    std::string modelName = "Zunt";
    std::string versionText = "2.0.0";
    bool utf8 = true;
    bool mapping = false;
    // Empty by default; tests set it to a temporary directory.
    boost::filesystem::path dataDir;

    Bytes areaBytes;
    Task::TaskResult areaResult = Task::TASK_RESULT_OK;
    int areaReads = 0;
    std::set<std::uint32_t> failingWrites;
    Task::TaskResult finalizeResult = Task::TASK_RESULT_OK;
    Task::TaskResult batchResult = Task::TASK_RESULT_OK;
    std::set<std::uint32_t> refusedInBatch;
    std::uint32_t poiCountValue = 0;
    Bytes poiBytes;
    Bytes savedPois;
    Bytes pathAnswer;
    Bytes lastQuery;
    Task::TaskResult pathResult = Task::TASK_RESULT_OK;

    // One text per recorded operation, in call order, such as "write 1000" or "batch 2".
    std::vector<std::string> calls;
    std::vector<Write> writes;
    std::vector<FinalizeItem> finalizes;
    std::vector<std::vector<FinalizeItem>> batches;
    std::vector<Bytes> pathWrites;
    std::vector<int> syncs;
};

// The SHA-256 of an image as the watch's finalize carries it.
inline std::string sha(const Bytes& b)
{
    return Util::calcChecksum(b.data(), b.size());
}

} // namespace ZuntTest
