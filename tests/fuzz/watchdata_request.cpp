// The handler of the watch's own requests over any packet: header fields from the first bytes,
// the rest as data. The handler serves on the calling thread (an offline device with a
// descriptor set, no host); the callback echoes the decoded request as its response, so the
// answer's encoder runs on decoded text too.
#include "Common/debug.h"
#include "Device/Kestiva/NspRequestHandler.h"
#include "Device/NspEndDevice.h"
#include "libtbem/src/BTML.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

class OfflineWatch : public NspEndDevice
{
  public:
    OfflineWatch()
    {
        mpDescriptors = std::make_shared<BTML::TmlDescriptor>();
        std::vector<std::uint8_t> blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
        for (const std::string text : {"\x01<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n",
                                       "\x02<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"}) {
            blob.push_back(0);
            blob.push_back(static_cast<std::uint8_t>(text.size() + 1));
            blob.push_back(static_cast<std::uint8_t>(text[0]));
            blob.push_back(0);
            blob.insert(blob.end(), text.begin() + 1, text.end());
        }
        BTML::TmlParser(mpDescriptors).decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
    }
    std::string getDeviceFamily() override { return "Fuzz"; }
};

bool echo(void* context, bool, const std::string& request, std::string& response)
{
    if (*static_cast<bool*>(context))
        response = request;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_quiet = (Vermila::setDebugLevel(5), true); // above ERROR: nothing is logged
    (void)s_quiet;
    static OfflineWatch s_watch;
    if (size < 4)
        return 0;
    static bool s_echo = false;
    static NspRequestHandler s_handler;
    static const bool s_started = (s_handler.setCallback(&echo, &s_echo), s_handler.startListening(&s_watch));
    (void)s_started; // false: the watch has no host, but its descriptors are taken

    NspPacket packet;
    packet.header().Id = 18;
    packet.header().SubId = data[0] & 3;
    packet.header().Flags = data[1];
    s_echo = (data[2] & 1) != 0;
    const std::size_t n = std::min<std::size_t>(size - 3, NSP_MAX_DATA_SIZE);
    std::copy_n(data + 3, n, packet.data().begin());
    packet.setDataSize(static_cast<std::uint32_t>(n));
    s_handler.processPacket(packet);
    return 0;
}
