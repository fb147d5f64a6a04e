// A simulated device that drops out and comes back, as a watch does while it restarts.
//
// Installed as the device's request gate: the device answers the trigger request (by message
// id and sub-id) as usual and then ignores every request until it comes back, either when
// comeBack() is called or by itself after `silentRequests` ignored requests (0: only through
// comeBack()). Each trigger starts a new outage.
//
// Threading: the gate runs on the simulator's serving thread; the other members may be called
// from any thread. The destructor removes the gate; destroy the outage only while no request
// is on its way to the device.
#pragma once

#include "tests/sim/NspSimDevice.h"

#include <cstdint>
#include <mutex>

namespace Sim
{

class NspSimOutage
{
  public:
    struct Trigger {
        std::uint8_t id = 0;
        std::uint8_t subId = 0;
        std::uint32_t silentRequests = 0;
    };

    // Installs itself as the device's request gate.
    NspSimOutage(NspSimDevice& device, Trigger trigger);
    ~NspSimOutage();
    NspSimOutage(const NspSimOutage&) = delete;
    NspSimOutage& operator=(const NspSimOutage&) = delete;

    bool isOut() const;
    void comeBack();
    // Outages begun so far, and requests ignored over all of them.
    std::uint32_t outages() const;
    std::uint32_t ignored() const;

  private:
    bool gate(const NspHeader& header);

    NspSimDevice& mDevice;
    Trigger mTrigger;
    mutable std::mutex mMutex;
    bool mOut = false;
    std::uint32_t mIgnoredThisOutage = 0;
    std::uint32_t mIgnored = 0;
    std::uint32_t mOutages = 0;
};

} // namespace Sim
