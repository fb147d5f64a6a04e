// Feeds device identity answers to the identity records and the NSP device: the input is read
// as a 48-byte identity record, as the 40-byte short record and as a version text. Every short
// buffer must be refused with ByteRangeError, a bad text with bad_lexical_cast; a decoded
// record must encode back to its bytes, its texts stay within their 16-byte fields and the
// packet data length the device adopts stays usable.
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspDeviceInfo.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

class FuzzDevice : public NspEndDevice
{
  public:
    using NspEndDevice::NspEndDevice;
    std::string getDeviceFamily() override { return "Fuzz"; }
    bool adopt(const NspExtendedDeviceInfo& info) { return adoptDeviceInfo(info); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const std::uint8_t> input(data, size);

    try {
        const auto info = NspExtendedDeviceInfo::decode(input);
        check(size >= NspExtendedDeviceInfo::kSize);
        std::vector<std::uint8_t> out(NspExtendedDeviceInfo::kSize);
        info.encode(out);
        check(std::memcmp(out.data(), data, out.size()) == 0);
        check(info.getName().size() <= 16 && info.getSerial().size() <= 16);

        FuzzDevice device(info, nullptr);
        boost::property_tree::ptree tree;
        check(device.createMatchTree(tree));
        check(tree.get<std::string>("serial") == info.getSerial());
        NspVersion back;
        back.fromString(tree.get<std::string>("bslVersion"));
        check(back == info.bslVersion);

        FuzzDevice fresh(NspExtendedDeviceInfo{}, nullptr);
        const bool adopted = fresh.adopt(info);
        check(adopted == (info.maxPacketDataLength != 0));
        if (adopted)
            check(fresh.getMaxPacketDataLength() >= 1 &&
                  fresh.getMaxPacketDataLength() <= NspExtendedDeviceInfo::kMaxUsablePacketDataLength);
        else
            check(fresh.getMaxPacketDataLength() == EndDevice::kDefaultMaxPacketDataLength);
    } catch (const Util::ByteRangeError&) {
        check(size < NspExtendedDeviceInfo::kSize);
    }

    try {
        const NspExtendedDeviceInfo converted(NspDeviceInfo::decode(input));
        check(size >= NspDeviceInfo::kSize);
        check(converted.bslVersion == NspVersion() && converted.maxPacketDataLength == 1024);
    } catch (const Util::ByteRangeError&) {
        check(size < NspDeviceInfo::kSize);
    }

    NspVersion version(1, 2, 3);
    try {
        version.fromString(std::string(reinterpret_cast<const char*>(data), size));
        NspVersion again;
        again.fromString(version.toString());
        check(again == version);
    } catch (const boost::bad_lexical_cast&) {
    }
    return 0;
}
