// A simulated factory programmer: the far end of the programmer's port, speaking the FAP link
// (src/Device/FactoryProgrammer/FapLink.h), with an optional slave NSP device behind it.
//
// It answers queries (type 0) with a type 0 reply, except the first `ignoreQueries` ones;
// attachSlave announces a slave (type 1) and from then on unwraps the computer's type 3
// packets (a HID report: 0x3F, length, data) into the slave's byte stream and sends what the
// slave answers back as type 3 packets of at most 62 data bytes; detachSlave reports it gone
// (type 2). The slave is an NspSimDevice served through the given framings.
//
// The packet parser here is written from the wire layout on its own, not shared with the
// library. Threading: one serving thread; the public members may be called from any thread.
#pragma once

#include "tests/sim/NspSimEndpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim
{

struct FapSimSlave {
    std::uint16_t vendorId = 0x1493;
    std::uint16_t productId = 0x0019;
    std::string device = "SimSlave";
    std::string manufacturer = "SimMaker";
    std::string serial = "SLAVE0001";
};

struct FapSimOptions {
    unsigned ignoreQueries = 0;
};

class FapSimProgrammer
{
  public:
    using Options = FapSimOptions;

    explicit FapSimProgrammer(Options options = {});
    ~FapSimProgrammer();
    FapSimProgrammer(const FapSimProgrammer&) = delete;
    FapSimProgrammer& operator=(const FapSimProgrammer&) = delete;

    // The programmer's port as the computer sees it.
    std::shared_ptr<LoopbackPort> hostPort() const { return mHostPort; }

    void attachSlave(std::shared_ptr<NspSimDevice> device, const FapSimSlave& slave,
                     const std::vector<std::string>& framing);
    void detachSlave();
    // Writes raw bytes to the computer (for malformed packets).
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    // Writes one packet to the computer.
    void sendPacket(std::uint8_t type, const std::vector<std::uint8_t>& payload);

    unsigned queries() const { return mQueries; }
    // Type 3 packets received from the computer, whole payloads.
    std::vector<std::vector<std::uint8_t>> slaveDataPackets() const;

  private:
    void serve();
    void handle(std::uint8_t type, const std::vector<std::uint8_t>& payload);

    Options mOptions;
    std::shared_ptr<LoopbackPort> mHostPort;
    std::shared_ptr<LoopbackPort> mPort;
    std::atomic<bool> mStop{false};
    std::atomic<unsigned> mQueries{0};
    mutable std::mutex mMutex;
    std::unique_ptr<NspSimLoopback> mSlave;
    std::vector<std::vector<std::uint8_t>> mSlaveData;
    std::mutex mWriteMutex;
    std::thread mThread;
};

} // namespace Sim
