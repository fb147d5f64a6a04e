#include "zib/RawNsp.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/StringConv.h"
#include "Common/debug.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Duraridev/Protocol/NspPacket.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolBase.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>

std::mutex rawNspMutex;
std::condition_variable rawNspHandlerCond;

namespace
{

// The typed bytes: the header and the first 1024 data bytes.
constexpr std::uint32_t kTypedBytes = NSP_HEADER_SIZE + 1024;

bool s_answerTaken = false; // guarded by rawNspMutex
std::atomic<int> s_replyTimeoutMs{2000};

} // namespace

void setRawNspReplyTimeout(int milliseconds)
{
    s_replyTimeoutMs = milliseconds;
}

bool raw_nsp_handler(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost>)
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!userData || userData != device.get()) {
        DBG_TRACE("raw_nsp_handler: no valid packet received");
        return false;
    }
    DBG_TRACE("raw_nsp_handler: received %d bytes for %s", static_cast<int>(packet.getDataSize()),
              device->getClassName().c_str());
    char line[96];
    const NspHeader& h = packet.header();
    std::snprintf(line, sizeof line, "Response: id(0x%x) subId(0x%x) flags(0x%x) errorFlags(0x%x)", h.Id,
                  h.SubId, h.Flags, h.ErrorFlags);
    std::cout << line << std::endl;
    {
        std::lock_guard<std::mutex> lock(rawNspMutex);
        s_answerTaken = true;
    }
    rawNspHandlerCond.notify_all();
    return true;
}

int raw_nsp_packet(const std::string& text)
{
    std::array<std::uint8_t, kTypedBytes> typed{};
    int count = 0;
    try {
        count = Util::StringToHexBuffer(text, typed.data(), kTypedBytes);
    } catch (const std::exception&) {
        std::cout << "Error: invalid NSP packet text (hexadecimal bytes separated by ',', '|' or ':')"
                  << std::endl;
        return -1;
    }
    if (count < 0) {
        std::cout << std::endl << "Error: NSP packet is too big" << std::endl;
        return -1;
    }
    NspPacket packet;
    packet.header() = NspHeader::readWire(std::span<const std::uint8_t>(typed.data(), NSP_HEADER_SIZE));
    std::copy(typed.begin() + NSP_HEADER_SIZE, typed.end(), packet.data().begin());
    if (packet.getDataSize() > NSP_MAX_DATA_SIZE) {
        // The typed size field alone decides what is sent; it never reaches past the packet.
        std::cout << "Warning: data size " << packet.getDataSize() << " capped to " << NSP_MAX_DATA_SIZE
                  << " bytes" << std::endl;
        packet.setDataSize(NSP_MAX_DATA_SIZE);
    }

    // Held for the whole command: the lost callback may clear the current device meanwhile.
    const std::shared_ptr<EndDevice> device = waitForEndDevice(0) ? currentDevice() : nullptr;
    if (!device) {
        if (!quiet)
            std::cout << "No end device." << std::flush;
        return -1;
    }
    const auto nspDevice = std::dynamic_pointer_cast<NspEndDevice>(device);
    const std::shared_ptr<Duraridev::NspHost> host = nspDevice ? nspDevice->getHost() : nullptr;
    const std::shared_ptr<Duraridev::NspProtocol> nsp = host ? host->getProtocol() : nullptr;
    if (device->getProtocol() != Duraridev::PROTOCOL_TYPE_NSP || !nsp) {
        if (!quiet)
            std::cout << "ERROR: only NSP devices are supported" << std::endl;
        return -1;
    }

    // Lock order: the poll thread runs the handler under the host's handler lock and the
    // handler then takes rawNspMutex, so rawNspMutex is never held while the handler is set or
    // removed. An answer that comes before the wait is kept in s_answerTaken.
    {
        std::lock_guard<std::mutex> lock(rawNspMutex);
        s_answerTaken = false;
    }
    host->setFallbackHandler(&raw_nsp_handler, device.get());
    if (!quiet)
        std::cout << "Sending raw NSP packet to device..." << std::endl;
    int result = 0;
    if (nsp->transmitRawPacket(&packet) != 0) {
        if (!quiet)
            std::cout << "ERROR: transmit failed" << std::endl;
        result = -1;
    } else {
        std::unique_lock<std::mutex> lock(rawNspMutex);
        if (!rawNspHandlerCond.wait_for(lock, std::chrono::milliseconds(s_replyTimeoutMs.load()),
                                        [] { return s_answerTaken; })) {
            lock.unlock();
            if (!quiet)
                std::cout << "ERROR: no reply packet received" << std::endl;
            result = -1;
        }
    }
    host->setFallbackHandler(nullptr, nullptr);
    return result;
}
