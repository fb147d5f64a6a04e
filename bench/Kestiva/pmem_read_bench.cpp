// Reading the 3.75 MB PMEM image from the simulated watch over TCP (loopback, no framing) with
// KestivaDevice::readRawMemory (NSP 11/23 in 1024-byte chunks through the NSP host and its poll
// thread), against a plain Python request/answer loop sending the same packets
// (py_pmem_read.py). Both run in one process run; the counter "ours_over_python" is the ratio
// of the two times.
#include "Device/Kestiva/KestivaDevice.h"
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/TaskSettings.h"
#include "tests/sim/NspSimEndpoint.h"

#include "Common/debug.h"
#include "bench/BenchSmoke.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// 3,750,000 bytes in the full run and 65,536 in the smoke run; at 1024 bytes per chunk that is
// 3,663 chunks, the last of 112 bytes, or 64 chunks.
const std::uint32_t kPMemLength = ZibBench::smokeSize<std::uint32_t>(3750000, 64 * 1024);

// Gives the device class zero memory sizes and DEVICE_RESULT_NOT_IMPLEMENTED for settings and
// device load and save, so it can be built over the host; only readRawMemory is exercised.
class BenchWatch : public KestivaDevice
{
  public:
    using KestivaDevice::KestivaDevice;
    std::uint32_t getRamSize() override { return 0; }
    std::uint32_t getFlashSize() override { return 0; }
    std::uint32_t getExtFlashSize() override { return 0; }
    DeviceResult loadSettings(boost::property_tree::ptree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveSettings(const boost::property_tree::ptree&) override
    {
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    }
    DeviceResult loadDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
};

// Each benchmark builds its own simulated watch and server, so neither reads state the other left
// behind.
std::shared_ptr<Sim::NspSimDevice> makeWatch()
{
    auto device = std::make_shared<Sim::NspSimDevice>();
    device->watch().setPMem(Sim::NspSimDevice::defaultImage(Sim::SimArea::ExtFlash, kPMemLength, 7));
    return device;
}

// The last iteration time of each side; the ratio is set in the Python benchmark, registered after
// ours, and is left out while either value is still zero.
double g_oursSeconds = 0;
double g_pythonSeconds = 0;

void BM_ReadPMem_Ours(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    Task::setDefaultTimeoutProvider({});
    auto sim = makeWatch();
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {}, false});
    server.start();
    boost::asio::io_context io;
    Duraridev::NetworkPortInfo info(false, "127.0.0.1", server.port());
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // Disables Nagle's algorithm, so each small request leaves at once instead of waiting for the
    // acknowledgement of the previous segment.
    socket->set_option(boost::asio::ip::tcp::no_delay(true));
    auto port = std::make_shared<Duraridev::NetworkPort>(&info, socket);
    port->open();
    Sim::stackLayers(port, {});
    auto host = std::make_shared<Duraridev::NspHost>();
    host->initForPort(port);
    {
        BenchWatch watch(host);
        std::vector<std::uint8_t> buffer(kPMemLength);
        for (auto _ : state) {
            // Only readRawMemory is timed; connecting and stacking the protocol layers stay
            // outside the figure.
            const auto start = std::chrono::steady_clock::now();
            if (watch.readRawMemory(0, buffer.data(), kPMemLength) != DEVICE_RESULT_OK) {
                state.SkipWithError("read failed");
                break;
            }
            // Overwritten each round, so the ratio uses the last round.
            g_oursSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(g_oursSeconds);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPMemLength);
    }
    host->releasePort();
    port->deleteProtocols();
    port->close();
    server.stop();
}
BENCHMARK(BM_ReadPMem_Ours)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(3, 1));

void BM_ReadPMem_Python(benchmark::State& state)
{
    auto sim = makeWatch();
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {}, false});
    server.start();
    // The script gets the server port and the byte count; ZIB_SOURCE_DIR is a string literal
    // joined at compile time.
    const std::string command = "python3 " ZIB_SOURCE_DIR "/bench/Kestiva/py_pmem_read.py " +
                                std::to_string(server.port()) + " " + std::to_string(kPMemLength);
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        // The first number the script prints is the time used, not the wall time of popen; a
        // missing pipe, no number, a nonzero exit or a non-positive figure stops the loop.
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1 || ::pclose(pipe) != 0 || seconds <= 0) {
            state.SkipWithError("python peer failed");
            break;
        }
        g_pythonSeconds = seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPMemLength);
    // For example, 0.9 s for ours and 1.8 s for Python gives 0.5; below 1, ours is faster.
    if (g_oursSeconds > 0 && g_pythonSeconds > 0)
        state.counters["ours_over_python"] = g_oursSeconds / g_pythonSeconds;
    server.stop();
}
BENCHMARK(BM_ReadPMem_Python)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(3, 1));

} // namespace
