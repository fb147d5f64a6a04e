// The watch's rule store: a fixed-size area of persistent memory holding a list of rules (byte
// strings from the web service), packed by OstrelRulesConverter.
//
// Rule store image (S bytes, little-endian; n rules; unused bytes 0xFF):
//   0          u16  n
//   2          u8   LRC of bytes 0 and 1
//   3 + 4i     u32  offset of rule i's bytes from the start of the store
//   3 + 4n     u32  end offset: the number of bytes used
//   4n + 7     rule 0's bytes, one LRC byte over them, rule 1's bytes and LRC, ...
// LRC of a run of c bytes: the low 8 bits of c XORed with every byte of the run.
//
// The store's size and address come from the device's options
// "custommodeconfig.rulestoresize" and "custommodeconfig.rulestorelocation". No rule byte is
// stored at the store's last two offsets; nothing is ever written past the store.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/scoped_array.hpp>

#include <cstdint>
#include <span>
#include <string>

class EndDevice;

namespace Kestiva
{
class PmemAreaWriter;
}

namespace Duraridev::Ostrel
{

class OstrelRulesConverter
{
  public:
    // `device` supplies the options; `writer` writes the packed store (both not owned; either
    // may be null, and then the steps that need it fail).
    OstrelRulesConverter(EndDevice* device, Kestiva::PmemAreaWriter* writer);
    ~OstrelRulesConverter() = default;

    std::uint32_t getRuleStoreSize() const;
    std::uint32_t getRuleStoreLocation() const;

    // Packs `rules` (each child a rule whose "binarydata" children hold its byte values) into a
    // buffer of the store size and writes it to the watch.
    bool saveRuleTreeToDevice(const boost::property_tree::ptree& rules);
    // Packs into `image`, which must hold the store size. Without `write`, `length` receives the
    // bytes used; with it the used bytes are written and finalized. False (logged) when an
    // option is missing, the rules do not fit or a command fails; nothing is written then.
    // A byte value that is not an integer throws the tree's bad-data error.
    bool saveRuleTreeToDevice(const boost::property_tree::ptree& rules,
                              boost::scoped_array<std::uint8_t>& image, std::uint32_t& length, bool write);

    static std::uint8_t lrcChkSize32Sum(const std::uint8_t* bytes, std::uint32_t count);

  private:
    EndDevice* mpDevice;
    Kestiva::PmemAreaWriter* mpWriter;
};

} // namespace Duraridev::Ostrel
