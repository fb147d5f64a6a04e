// CPU use of open ports with no traffic: what their own threads cost while the device is quiet.
// Each iteration watches an open port for half a second of wall time and reports the process
// CPU time spent meanwhile as "cpu_percent" (of one core). Near zero is the target: the reader
// threads must sleep in the kernel, not poll.
#include "tests/Duraridev/ports/FakeUsb.h"
#include "tests/Duraridev/ports/PtyPair.h"

#include "Duraridev/Port/SerialPort.h"
#include "Duraridev/Port/SerialPortHost.h"
#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "Common/debug.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <time.h>

namespace
{

const auto kWatch = std::chrono::milliseconds(ZibBench::smokeSize(500, 50));

// The ports' trace lines would otherwise go to standard output between the results.
const bool kQuietLog = (Vermila::setDebugLevel(LOG_LEVEL_ERROR), true);

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the benchmark's iterations while something idles in the background.
void watch(benchmark::State& state)
{
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWatch);
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double c = processCpuSeconds() - cpu0;
        state.SetIterationTime(w);
        cpu += c;
        wall += w;
    }
    state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void BM_IdleSerialPort(benchmark::State& state)
{
    PortTest::PtyPair pty;
    if (!pty.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    Duraridev::SerialPortInfo info(pty.path(), Duraridev::SerialPortHost::kDescription);
    Duraridev::SerialPort port(&info);
    if (!port.open() || !port.configure()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    watch(state);
}

struct HidSetup {
    HidSetup()
    {
        auto* factory = Duraridev::UsbDriverFactory::appInstance();
        if (factory->getDrivers().empty()) {
            factory->addDriver(&Duraridev::OstrelDriver::create, Duraridev::OstrelDriver::getName());
            factory->addDriverMatch(PortTest::rule("OstrelDriver", "0x1493"));
        }
        backend = std::make_shared<PortTest::FakeHidBackend>();
        state = backend->add("/dev/hidraw0", 0x1493, 0x0010, 0x01100000);
        host = std::make_unique<Duraridev::UsbHidHost>(backend);
        Duraridev::PortInfoArray ports;
        host->getAvailablePorts(ports);
        if (!ports.empty())
            port = host->createPort(ports[0].get());
    }
    std::shared_ptr<PortTest::FakeHidBackend> backend;
    std::shared_ptr<PortTest::FakeHidState> state;
    std::unique_ptr<Duraridev::UsbHidHost> host;
    std::shared_ptr<Duraridev::IPort> port;
};

// The reader thread of a HID driver right after traffic (when it used to poll without pause).
void BM_IdleHidPort(benchmark::State& state)
{
    HidSetup hid;
    if (!hid.port) {
        state.SkipWithError("no port");
        return;
    }
    hid.state->push(PortTest::Bytes{0x3F, 1, 0x55});
    watch(state);
}

// The same port drained the way a protocol host's poll thread does, without a pause of its own.
void BM_IdleHidPortPolledByHost(benchmark::State& state)
{
    HidSetup hid;
    if (!hid.port) {
        state.SkipWithError("no port");
        return;
    }
    std::atomic<bool> running{true};
    std::thread poller([&] {
        while (running)
            hid.port->poll();
    });
    watch(state);
    running = false;
    poller.join();
}

} // namespace

BENCHMARK(BM_IdleSerialPort)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(4, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleHidPort)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(4, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleHidPortPolledByHost)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(4, 1))
    ->Unit(benchmark::kMillisecond);
