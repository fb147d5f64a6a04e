// One request's round trip through the NSP host: a task registers, sends, the host's poll
// thread takes the answer off the port and queues it for the task's thread, the task routes it
// in its poll. Measured against the simulator over an in-process loopback pair (a port with
// data eventing, so the poll thread sleeps until bytes come) with the USB framing, and against
// a port without eventing, whose poll thread looks once a millisecond. Reports p50 and p99.
#include "Device/EndDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/NspTaskSession.h"
#include "Tasks/TaskSettings.h"
#include "tests/sim/NspSimEndpoint.h"

#include "Common/debug.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{

class BenchDevice : public EndDevice
{
  public:
    explicit BenchDevice(std::shared_ptr<Duraridev::ProtocolHost> host) : EndDevice(std::move(host)) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return "bench"; }
    std::string getSerialNumber() override { return "0"; }
    std::string getClassName() override { return "bench"; }
    std::string getDeviceFamily() override { return "bench"; }
};

// Hides the loopback port's eventing, so the host falls back to polling every millisecond.
class PollingPort : public Duraridev::PortBase
{
  public:
    explicit PollingPort(std::shared_ptr<Sim::LoopbackPort> inner)
        : PortBase(Duraridev::PORT_TYPE_UNKNOWN), mInner(std::move(inner))
    {
    }
    bool configure() override { return true; }
    const char* getName() override { return "PollingPort"; }
    bool write(const std::uint8_t* p, std::uint32_t n, std::uint32_t* w) override
    {
        return mInner->write(p, n, w);
    }
    bool read(std::uint8_t* p, std::uint32_t n, std::uint32_t* r) override { return mInner->read(p, n, r); }

  private:
    std::shared_ptr<Sim::LoopbackPort> mInner;
};

void roundTrips(benchmark::State& state, bool eventing)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    Task::setDefaultTimeoutProvider({});
    Sim::NspSimLoopback sim(Sim::NspSimConfig{}, {"UsbFrame"});
    std::shared_ptr<Duraridev::IPort> port = sim.hostPort();
    if (!eventing)
        port = std::make_shared<PollingPort>(sim.hostPort());
    Sim::stackLayers(port, {"UsbFrame"});
    auto host = std::make_shared<Duraridev::NspHost>();
    host->initForPort(port);
    BenchDevice device(host);

    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Task::NSP::IsAlive task(&device);
        if (task.runTask() != Task::TASK_RESULT_OK) {
            state.SkipWithError("round trip failed");
            break;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    host->releasePort();
    port->deleteProtocols();
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_RoundTrip_EventingPort(benchmark::State& state)
{
    roundTrips(state, true);
}
BENCHMARK(BM_RoundTrip_EventingPort)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_RoundTrip_PollingPort(benchmark::State& state)
{
    roundTrips(state, false);
}
BENCHMARK(BM_RoundTrip_PollingPort)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

} // namespace
