// The tasks against the NSP simulator over a loopback port pair with the USB framing: a host,
// the device the tasks run against, and the simulated device to look into.
#pragma once

#include "TaskTestUtil.h"

#include "tests/sim/NspSimEndpoint.h"

#include <memory>

namespace TaskTest
{

struct SimTaskRig {
    // `timeoutMs` is for answered exchanges: long, so a loaded machine never misses one.
    explicit SimTaskRig(std::uint32_t timeoutMs = 5000, Sim::NspSimConfig config = {})
        : timeout(std::make_shared<std::atomic<std::uint32_t>>(timeoutMs)), sim(config, {"UsbFrame"})
    {
        Task::setDefaultTimeoutProvider(
            [t = timeout] { return std::optional<std::uint32_t>(t->load(std::memory_order_relaxed)); });
        Sim::stackLayers(sim.hostPort(), {"UsbFrame"});
        host = std::make_shared<Duraridev::NspHost>();
        host->initForPort(sim.hostPort());
        device = std::make_unique<TestDevice>(host);
        device->setMaxPacketDataLength(config.maxPacketDataLength);
    }
    ~SimTaskRig()
    {
        host->releasePort();
        sim.hostPort()->deleteProtocols();
        Task::setDefaultTimeoutProvider(nullptr);
    }
    Sim::NspSimFiles& files() { return sim.device().files(); }

    std::shared_ptr<std::atomic<std::uint32_t>> timeout;
    Sim::NspSimLoopback sim;
    std::shared_ptr<Duraridev::NspHost> host;
    std::unique_ptr<TestDevice> device;
};

} // namespace TaskTest
