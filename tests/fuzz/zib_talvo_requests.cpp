// The file-system emulation's requests as a peer sends them: the input (after byte 0) is the
// peer's NSP byte stream, assembled by the NSP layer in chunks that byte 0 seeds; every packet
// that comes out goes to the emulation's handler over two small memory drives (bit 7 of byte 0:
// drive 1 not served). The handler answers through a real NSP host over a loopback port whose
// far end is drained after each input.
#include "zib/DeviceWait.h"
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "Common/debug.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Filesystem/Fat/Fat.h"
#include "tests/sim/NspSimEndpoint.h"
#include "tests/sim/SimPort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>

namespace
{

constexpr unsigned long long kDriveBytes = 64 * 1024;

struct TalvoPeerRig {
    TalvoPeerRig()
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        quiet = 1;
        std::cout.rdbuf(nullptr);
        auto [hostEnd, peerEnd] = Sim::LoopbackPort::createPair();
        hostPort = hostEnd;
        peerPort = peerEnd;
        nsp = Sim::stackLayers(hostPort, {"UsbFrame"});
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(hostPort);
        sd = std::make_unique<Vermila::FatFS>(kDriveBytes);
        flash = std::make_unique<Vermila::FatFS>(kDriveBytes);
    }
    void drain()
    {
        std::uint8_t buffer[4096];
        std::uint32_t n = 0;
        while (peerPort->read(buffer, sizeof buffer, &n) && n != 0) {
        }
    }

    std::shared_ptr<Sim::LoopbackPort> hostPort, peerPort;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> host;
    std::unique_ptr<Vermila::FatFS> sd, flash;
};

TalvoPeerRig& talvoPeerRig()
{
    static TalvoPeerRig* rig = new TalvoPeerRig(); // lives to the process end with its poll thread
    return *rig;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TalvoPeerRig& rig = talvoPeerRig();
    if (size < 1)
        return 0;
    std::memset(rig.sd->getBuffer(), 0, kDriveBytes);
    std::memset(rig.flash->getBuffer(), 0, kDriveBytes);
    TalvoDriveTable table;
    table.drives = {rig.sd.get(), (data[0] & 0x80) ? nullptr : rig.flash.get()};

    // The host's receiving NSP layer, fed the peer's bytes in seeded chunks of 1 to 80 bytes
    // (now and then up to 1500).
    Duraridev::NspProtocol receiver;
    std::uint32_t state = 0x9E3779B9u ^ data[0];
    std::size_t pos = 1;
    while (pos < size) {
        state = state * 1664525u + 1013904223u;
        std::size_t n = 1 + ((state >> 16) % 80);
        if ((state & 0xF) == 0)
            n = 1 + ((state >> 8) % 1500);
        n = std::min(n, size - pos);
        Duraridev::ProtocolPacket chunk(data + pos, static_cast<std::uint32_t>(n));
        receiver.receivePacket(&chunk);
        pos += n;
    }
    NspPacket packet;
    while (receiver.getReceivedPacket(packet)) {
        talvoFsHandler(&table, packet, rig.host);
        rig.drain();
    }
    return 0;
}
