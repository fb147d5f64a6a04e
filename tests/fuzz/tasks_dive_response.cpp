// The answer handlers of every ZAR and ACW task fed arbitrary answers: nothing is written or
// read past a buffer, and getData hands back no more than the caller's room.
//
// Input: byte 0 picks the task, bytes 1-2 its size (big-endian), then answers, each a size byte
// pair (ZAR: high, low; ACW: byte 1 for the "closing" flag, count) followed by as many data bytes
// as the count says (cut to what the input holds).
#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/ZarHost.h"
#include "Tasks/AcwTask.h"
#include "Tasks/TaskDevice.h"
#include "Tasks/ZarTask.h"
#include "Tasks/ZarTaskSettings.h"

#include "Common/debug.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

// Task device handed to every task: it returns a fixed protocol host and a maximum packet data
// length that stays 0 until set, so only zarDevice gets 240 and acwDevice keeps 0.
class FuzzDevice : public Task::TaskDevice
{
  public:
    explicit FuzzDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : mHost(std::move(host)) {}
    std::shared_ptr<Duraridev::ProtocolHost> getProtocolHost() const override { return mHost; }
    std::uint32_t getMaxPacketDataLength() const override { return mMaxLength; }
    void setMaxPacketDataLength(std::uint32_t length) { mMaxLength = length; }

  private:
    std::shared_ptr<Duraridev::ProtocolHost> mHost;
    std::uint32_t mMaxLength = 0;
};

using namespace Task;

// Starts the task and feeds answers until the input runs out or the task reports done, then ends
// it. Only sizeLow sets how many data bytes follow, cut to what is left; sizeHigh goes into the
// header as read. For example, the bytes 01 05 AA BB give sizeHigh 1 and sizeLow 5, but only two
// data bytes are copied.
template <class T> void playZar(T& task, std::span<const std::uint8_t> in, std::uint32_t room)
{
    task.startTask();
    std::size_t pos = 0;
    while (pos + 2 <= in.size() && !task.taskDone()) {
        Duraridev::ZarPacket p;
        // The answer carries the command id the task reports, so it reads as a reply to that task.
        p.hdr.commandId = task.getMsgId();
        p.hdr.sizeHigh = in[pos];
        p.hdr.sizeLow = in[pos + 1];
        pos += 2;
        const std::size_t n = std::min<std::size_t>(p.hdr.sizeLow, in.size() - pos);
        std::memcpy(p.data.data(), in.data() + pos, n);
        pos += n;
        task.processPacket(p);
    }
    task.endTask();
    // out holds room + 1 bytes, and a getData result above room aborts. The requires-check keeps
    // tasks without such a getData compiling, with no check for them.
    std::vector<std::uint8_t> out(room + 1);
    if constexpr (requires { task.getData(out.data(), room); }) {
        if (task.getData(out.data(), room) > room)
            std::abort();
    }
}

template <class T> void playAcw(T& task, std::span<const std::uint8_t> in, std::uint32_t room)
{
    task.startTask();
    std::size_t pos = 0;
    while (pos + 2 <= in.size() && !task.taskDone()) {
        Duraridev::AcwPacket p;
        p.hdr.commandId = task.getMsgId();
        p.closing = (in[pos] & 1) != 0;
        p.hdr.size = in[pos + 1];
        pos += 2;
        // The count is the smallest of the size byte, the input left and the packet's data area;
        // for example, size 200 with 50 bytes left copies 50.
        const std::size_t n =
            std::min<std::size_t>({p.hdr.size, in.size() - pos, Duraridev::AcwPacket::kDataSize});
        std::memcpy(p.data.data(), in.data() + pos, n);
        pos += n;
        task.processPacket(p);
    }
    task.endTask();
    // The bound is the larger of room and kProfileSize. ReadFirstProfile is played with room 0, so
    // for it the bound is the profile size.
    std::vector<std::uint8_t> out(std::max<std::uint32_t>(room, ACW::ReadProfile::kProfileSize) + 1);
    if constexpr (requires { task.getData(out.data(), room); }) {
        if (task.getData(out.data(), room) > std::max<std::uint32_t>(room, ACW::ReadProfile::kProfileSize))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // Hosts and devices are built once and shared by all inputs; the ZAR length is set again on
    // each run.
    static const auto zarHost = std::make_shared<Duraridev::ZarHost>();
    static const auto acwHost = std::make_shared<Duraridev::AcwHost>();
    static FuzzDevice zarDevice(zarHost);
    static FuzzDevice acwDevice(acwHost);
    zarDevice.setMaxPacketDataLength(240);
    // Bytes 1 and 2 give the size big-endian, taken mod 4096 and at least 1: 0x10 0x00 gives 4096
    // % 4096 = 0 and so 1, while 0x01 0x2C gives 300.
    const std::uint32_t n = std::max<std::uint32_t>(1, (data[1] << 8 | data[2]) % 4096);
    const std::span<const std::uint8_t> in(data + 3, size - 3);
    // n bytes of 0x5A serve as the source buffer for the write tasks.
    const std::vector<std::uint8_t> block(n, 0x5A);
    Task::TaskDevice* z = &zarDevice;
    Task::TaskDevice* a = &acwDevice;
    int ref = 0;
    // Values 0 to 16 pick ZAR tasks, 17 to 20 ACW tasks, and 21 falls to the default.
    switch (data[0] % 22) {
    // clang-format off
    case 0: { ZAR::QueryDevice t(z); playZar(t, in, n); break; }
    case 1: { ZAR::ReadEeprom t(0, n, z); playZar(t, in, n); break; }
    case 2: { ZAR::ReadRam t(0x100, n, z); playZar(t, in, n); break; }
    case 3: { ZAR::WriteEeprom t(0, block.data(), n, z); playZar(t, in, n); break; }
    case 4: { ZAR::SetDateAndTime t(boost::gregorian::date(2020, 2, 2), boost::posix_time::hours(1), z); playZar(t, in, n); break; }
    case 5: { ZAR::ClearHistMaxDep t(z); playZar(t, in, n); break; }
    // Here the task's count and the room are the same value cut to one byte; n = 300 gives 44 for
    // both.
    case 6: { ZAR::ReadOcMixtures t(n % 256, z); playZar(t, in, n % 256); break; }
    case 7: { ZAR::ReadCcMixtures t(n % 256, z); playZar(t, in, n % 256); break; }
    case 8: { ZAR::WriteOcMixtures t(block.data(), n % 300, z); playZar(t, in, n); break; }
    case 9: { ZAR::ReadAlarms t(1, static_cast<std::uint8_t>(n), z); playZar(t, in, static_cast<std::uint8_t>(n)); break; }
    case 10: { ZAR::WriteAlarms t(1, block.data(), n, z); playZar(t, in, n); break; }
    case 11: { ZAR::ReadTissueCalcSetting t(0, static_cast<std::uint8_t>(n), z); playZar(t, in, static_cast<std::uint8_t>(n)); break; }
    case 12: { ZAR::WriteTissueCalcSetting t(0, block.data(), n % 3, z); playZar(t, in, n); break; }
    case 13: { ZAR::ReadSetPoint t(static_cast<std::uint8_t>(n), z); playZar(t, in, static_cast<std::uint8_t>(n)); break; }
    case 14: { ZAR::WriteSetPoint t(block.data(), n % 9, z); playZar(t, in, n); break; }
    case 15: { ZAR::WriteDiveMode t(2, z); playZar(t, in, n); break; }
    case 16: { ZAR::ClearHistFreeDive t(15, 4, z); playZar(t, in, n); break; }
    case 17: { ACW::ReadEeprom t(0, n, a); playAcw(t, in, n); break; }
    case 18: { ACW::ReadRam t(0x40, n, a); playAcw(t, in, n); break; }
    case 19: { ACW::WriteEeprom t(0, block.data(), n, a); playAcw(t, in, n); break; }
    case 20: { ACW::WriteEnable t(a); playAcw(t, in, n); break; }
    // ReadFirstProfile gets the local ref and room 0, so its getData limit is kProfileSize.
    default: { ACW::ReadFirstProfile t(ref, a); playAcw(t, in, 0); break; }
        // clang-format on
    }
    return 0;
}
