// Shared pieces of the NSP task fuzz targets: a device with no real transport, one NSP host for
// the whole run, and the loop that plays a run of answers from the input into a task.
//
// Answers: each a 12-byte NSP header in wire order followed by its data (as many bytes as the
// header announces, cut to what the input still holds and to the 1044-byte data area). Odd
// packet numbers go through the base's processPacket, even ones straight to
// processResponsePacket.
#pragma once

#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/NspTask.h"
#include "Tasks/TaskDevice.h"

#include "Common/debug.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace NspTaskFuzz
{

// A host and the default packet data length of an end device (1024).
class FuzzDevice : public Task::TaskDevice
{
  public:
    explicit FuzzDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : mpHost(std::move(host)) {}
    std::shared_ptr<Duraridev::ProtocolHost> getProtocolHost() const override { return mpHost; }
    std::uint32_t getMaxPacketDataLength() const override { return 1024; }

  private:
    std::shared_ptr<Duraridev::ProtocolHost> mpHost;
};

// Silences the debug log on first use and gives the device every run shares: releasing a host
// pauses for its thread, so one host (with no port) lives for the whole run.
inline Task::TaskDevice& sharedDevice()
{
    static const bool quiet = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;
    static const auto host = std::make_shared<Duraridev::NspHost>();
    static FuzzDevice device(host);
    host->setConnectionId(0);
    return device;
}

// Starts `task`, plays the answers in `answers` into it until they run out or it is done. The
// caller ends the task.
inline void playAnswers(Task::NspTask& task, std::span<const std::uint8_t> answers)
{
    task.startTask();
    const std::uint8_t* data = answers.data();
    const std::size_t size = answers.size();
    std::size_t pos = 0;
    while (pos + NSP_HEADER_SIZE <= size && !task.taskDone()) {
        NspPacket p;
        p.header() = NspHeader::readWire(std::span<const std::uint8_t>(data + pos, NSP_HEADER_SIZE));
        pos += NSP_HEADER_SIZE;
        const std::size_t n = std::min<std::size_t>({p.getDataSize(), size - pos, NSP_MAX_DATA_SIZE});
        std::memcpy(p.data().data(), data + pos, n);
        pos += n;
        // The header's data size stays as received: a size above what came is part of the test.
        p.header().Id = task.getMsgId();
        if (p.header().PacketNumber & 1)
            task.processPacket(p);
        else
            task.processResponsePacket(p);
    }
}

} // namespace NspTaskFuzz
