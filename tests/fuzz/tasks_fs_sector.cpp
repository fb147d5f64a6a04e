// The NSP file-system sector commands' answer handling against arbitrary answers.
//
// Input: byte 0 picks the task (mount, sector read, sparse read, sector write); the rest is a
// run of answers, each a 12-byte NSP header in wire order followed by its data (as many bytes
// as the header announces, cut to what the input still holds and to the 1044-byte data area).
// Odd packet numbers go through the base's processPacket, even ones straight to
// processResponsePacket.
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/NspFsSectorTasks.h"

#include "Common/debug.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace
{

class FuzzDevice : public EndDevice
{
  public:
    explicit FuzzDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : EndDevice(std::move(host)) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return "fuzz"; }
    std::string getSerialNumber() override { return "0"; }
    std::string getClassName() override { return "fuzz"; }
    std::string getDeviceFamily() override { return "fuzz"; }
};

std::unique_ptr<Task::NspTask> makeTask(std::uint8_t which, EndDevice* d)
{
    using namespace Task::NSP;
    static const std::uint8_t data[600] = {1, 2, 3};
    switch (which % 4) {
    case 0:
        return std::make_unique<FilesystemMount>(1, d);
    case 1:
        return std::make_unique<FilesystemSectorRead>(0, 5, d);
    case 2:
        return std::make_unique<FilesystemSparseSectorRead>(0, 5, d);
    default:
        return std::make_unique<FilesystemSectorWrite>(0, 5, data, sizeof data, d);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    // One host for the whole run: it has no port, and releasing a host pauses for its thread.
    static const auto host = std::make_shared<Duraridev::NspHost>();
    static FuzzDevice device(host);
    host->setConnectionId(0);
    std::unique_ptr<Task::NspTask> task = makeTask(data[0], &device);
    task->startTask();
    std::size_t pos = 1;
    while (pos + NSP_HEADER_SIZE <= size && !task->taskDone()) {
        NspPacket p;
        p.header() = NspHeader::readWire(std::span<const std::uint8_t>(data + pos, NSP_HEADER_SIZE));
        pos += NSP_HEADER_SIZE;
        const std::size_t n = std::min<std::size_t>({p.getDataSize(), size - pos, NSP_MAX_DATA_SIZE});
        std::memcpy(p.data().data(), data + pos, n);
        pos += n;
        // The header's data size stays as received: a size above what came is part of the test.
        p.header().Id = task->getMsgId();
        if (p.header().PacketNumber & 1)
            task->processPacket(p);
        else
            task->processResponsePacket(p);
    }
    if (auto* sparse = dynamic_cast<Task::NSP::FilesystemSparseSectorRead*>(task.get())) {
        std::uint8_t sector[512];
        sparse->getData(sector, sizeof sector);
    }
    task->endTask();
    return 0;
}
