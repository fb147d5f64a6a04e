/*
 * Packs a tree of rules into the watch's rule store and writes it through a PmemAreaWriter. The
 * store's size and address are read from the device's option block, and a zero value (a null
 * device or a missing option) stops the save. The packer fills a store-sized buffer with 0xFF and
 * writes into it, in order, the rule count with its LRC, one offset per rule, the end offset, and
 * then each rule's bytes followed by their LRC. It copies the whole buffer to the caller's image
 * and, when asked, writes the used bytes and then finalizes them.
 */
#include "Device/Kestiva/Ostrel/OstrelRules.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/PmemAreaWriter.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <vector>

namespace Duraridev::Ostrel
{

namespace
{
constexpr std::uint32_t kHeaderSize = 7; // count, its LRC, the end offset

// Gives 0 for a null device or a missing option, and callers treat 0 as unknown. The path is split
// on '.', so the key names nested nodes of the option block.
std::uint32_t optionU32(const EndDevice* device, const char* path)
{
    if (!device)
        return 0;
    return device->getOptionBlock().get<std::uint32_t>(boost::property_tree::ptree::path_type(path, '.'), 0);
}
} // namespace

OstrelRulesConverter::OstrelRulesConverter(EndDevice* device, Kestiva::PmemAreaWriter* writer)
    : mpDevice(device), mpWriter(writer)
{
}

std::uint32_t OstrelRulesConverter::getRuleStoreSize() const
{
    return optionU32(mpDevice, "custommodeconfig.rulestoresize");
}

std::uint32_t OstrelRulesConverter::getRuleStoreLocation() const
{
    return optionU32(mpDevice, "custommodeconfig.rulestorelocation");
}

// The XOR starts from the low byte of `count`, so a run of bytes and its length both affect the
// result. A null `bytes` gives just that low byte, so an empty rule gets LRC 0. For example, the
// header count 3 is stored as 03 00, and its LRC is 0x02 ^ 0x03 ^ 0x00 = 0x01.
std::uint8_t OstrelRulesConverter::lrcChkSize32Sum(const std::uint8_t* bytes, std::uint32_t count)
{
    auto lrc = static_cast<std::uint8_t>(count & 0xFF);
    for (std::uint32_t i = count; bytes && i > 0; --i)
        lrc ^= bytes[i - 1];
    return lrc;
}

bool OstrelRulesConverter::saveRuleTreeToDevice(const boost::property_tree::ptree& rules)
{
    const std::uint32_t size = getRuleStoreSize();
    // Allocates at least one byte so that new[] never gets 0. The overload then refuses a zero
    // store size, and the packed image is dropped on return.
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[size == 0 ? 1 : size]);
    std::uint32_t length = 0;
    return saveRuleTreeToDevice(rules, image, length, true);
}

bool OstrelRulesConverter::saveRuleTreeToDevice(const boost::property_tree::ptree& rules,
                                                boost::scoped_array<std::uint8_t>& image,
                                                std::uint32_t& length, bool write)
{
    const std::uint32_t storeSize = getRuleStoreSize();
    const std::uint32_t address = getRuleStoreLocation();
    if (storeSize == 0) {
        DBG_ERROR("saveRuleTreeToDevice: rule store size unknown");
        return false;
    }
    if (address == 0) {
        DBG_ERROR("saveRuleTreeToDevice: rule store location unknown");
        return false;
    }
    if (!image)
        return false;

    const std::size_t count = rules.size();
    // The header and offset table must fit the store; the count is a u16.
    if (count > 0xFFFF || 4 * count + kHeaderSize > storeSize) {
        DBG_ERROR("saveRules: Out of rule FLASH area");
        return false;
    }

    Util::ByteWriter w(storeSize);
    w.fill(0xFF, storeSize);
    w.putAt<std::uint16_t>(0, static_cast<std::uint16_t>(count), Util::Endian::Little);
    w.putAt<std::uint8_t>(2, lrcChkSize32Sum(w.buffer().data(), 2), Util::Endian::Little);

    // The first rule's bytes start right after the offset table and the end offset. For two rules,
    // pos starts at 15, the offsets go at 3 and 7, and the end offset goes at 11.
    auto pos = static_cast<std::uint32_t>(4 * count + kHeaderSize);
    std::vector<std::uint8_t> ruleBytes;
    std::size_t index = 0;
    for (const auto& rule : rules) {
        w.putAt<std::uint32_t>(3 + 4 * index, pos, Util::Endian::Little);
        ruleBytes.clear();
        if (auto data = rule.second.get_child_optional("binarydata")) {
            for (const auto& value : *data) {
                // Only the low 8 bits of each value are kept, so 256 is stored as 0x00 and -1 as
                // 0xFF.
                const auto byte = static_cast<std::uint8_t>(value.second.get_value<long long>() & 0xFF);
                w.putAt<std::uint8_t>(pos, byte, Util::Endian::Little);
                ruleBytes.push_back(byte);
                ++pos;
                // A rule fails as soon as the next free offset reaches the last one. A failure
                // returns before the copy, so `image` is left unchanged.
                if (pos >= storeSize - 1) {
                    DBG_ERROR("saveRules: Out of rule FLASH area");
                    return false;
                }
            }
        }
        // A rule without bytes still takes its LRC byte, which must fit the store.
        if (pos >= storeSize) {
            DBG_ERROR("saveRules: Out of rule FLASH area");
            return false;
        }
        w.putAt<std::uint8_t>(pos,
                              lrcChkSize32Sum(ruleBytes.data(), static_cast<std::uint32_t>(ruleBytes.size())),
                              Util::Endian::Little);
        ++pos;
        ++index;
    }
    // The end offset equals the number of bytes used, including every LRC byte.
    w.putAt<std::uint32_t>(3 + 4 * count, pos, Util::Endian::Little);
    // The whole store-sized buffer is copied, 0xFF tail included, so `image` must hold
    // getRuleStoreSize() bytes.
    std::copy(w.buffer().begin(), w.buffer().end(), image.get());

    if (!write) {
        length = pos;
        return true;
    }
    if (!mpWriter) {
        DBG_ERROR("saveRules: Error in write: %s",
                  Task::DeviceTask::taskResultStr(Task::TASK_RESULT_NOT_IMPLEMENTED));
        return false;
    }
    // Only the used `pos` bytes are sent, not the 0xFF tail.
    const Task::TaskResult written = mpWriter->writePmemRaw(address, image.get(), pos);
    if (written != Task::TASK_RESULT_OK) {
        DBG_ERROR("saveRules: Error in write: %s", Task::DeviceTask::taskResultStr(written));
        return false;
    }
    const Task::TaskResult finalized = mpWriter->writePmemRawFinalize(address);
    if (finalized != Task::TASK_RESULT_OK) {
        DBG_ERROR("saveRules:Error: %s", Task::DeviceTask::taskResultStr(finalized));
        return false;
    }
    // `length` is set only when the write path succeeds.
    length = pos;
    return true;
}

} // namespace Duraridev::Ostrel
