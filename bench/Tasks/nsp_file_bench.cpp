// A 1 MiB file written and read back through the NSP file commands against the simulator over
// TCP on 127.0.0.1 (no framing), and the same request/response exchange driven by a plain
// Python loop over a socket to the same kind of server, with the same packet sizes: writes of
// 1016-byte blocks (data size 1024), reads of 1024-byte chunks (answers of 1032 bytes). Each
// iteration writes and reads the whole file; "KiB/s" counts both directions.
#include "Tasks/NspTaskFile.h"
#include "bench/BenchSmoke.h"
#include "tests/Device/NspDeviceRig.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace
{

const std::uint32_t kFileSize = ZibBench::smokeSize<std::uint32_t>(1024 * 1024, 64 * 1024);
// Write payload per request. With the 8 bytes packed before it, each write carries 1024 bytes.
constexpr std::uint32_t kBlock = 1016;

// Each request and answer starts with a 12-byte little-endian header ("<BBBBHHI", length last),
// and the request counter wraps at 16 bits. A non-zero byte in the field the script calls err ends
// the script. Only the span from the first request to the last is printed, so interpreter start-up
// and connecting are left out. A data mismatch exits without printing.
const char* const kPeer = R"(
import socket, struct, sys, time
port, size, block = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
number = 0
def call(sub, data):
    global number
    s.sendall(struct.pack("<BBBBHHI", 16, sub, 5, 0, 0, number & 0xFFFF, len(data)) + data)
    number += 1
    head = b""
    while len(head) < 12:
        head += s.recv(12 - len(head))
    _, _, flags, err, _, _, n = struct.unpack("<BBBBHHI", head)
    body = b""
    while len(body) < n:
        body += s.recv(n - len(body))
    if err:
        raise SystemExit("refused")
    return body
payload = bytes(i & 0xFF for i in range(size))
name = b"bench.bin\0"
start = time.perf_counter()
call(0, struct.pack("<I", 1) + name)
for at in range(0, size, block):
    chunk = payload[at:at + block]
    call(2, struct.pack("<II", 0, len(chunk)) + chunk)
call(5, b"")
call(0, struct.pack("<I", 0) + name)
got = struct.unpack("<II", call(7, b""))[1]
back = b""
while len(back) < got:
    answer = call(1, struct.pack("<II", len(back), min(1024, got - len(back))))
    back += answer[8:]
call(5, b"")
elapsed = time.perf_counter() - start
if back != payload:
    raise SystemExit("mismatch")
print(elapsed)
)";

// Both directions count: each iteration adds 2 × kFileSize / 1024 KiB, which is 2048 for 1 MiB.
// kIsRate divides the total by the measured time, which is the manual time in the Python case.
void report(benchmark::State& state)
{
    state.counters["KiB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2 * kFileSize / 1024.0, benchmark::Counter::kIsRate);
}

void BM_File1MiB_WriteRead_Zib(benchmark::State& state)
{
    DeviceTest::NspTcpRig rig({}, {});
    Task::setDefaultTimeoutProvider({});
    auto device = rig.makeDevice();
    // Without a device that answered its query, there is nothing to time.
    if (!device->isValid()) {
        state.SkipWithError("query failed");
        return;
    }
    std::vector<std::uint8_t> payload(kFileSize);
    // Bytes 0..255 repeating, the same pattern the peer script builds.
    for (std::uint32_t i = 0; i < kFileSize; ++i)
        payload[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> back(kFileSize);
    for (auto _ : state) {
        bool ok = Task::NSP::FileOpen("bench.bin", true, device.get()).runTask() == Task::TASK_RESULT_OK;
        // Once ok is false, the short-circuit skips every later task. 1 MiB takes 1033 writes:
        // 1032 of 1016 bytes and a last one of 64, which std::min picks.
        for (std::uint32_t at = 0; ok && at < kFileSize; at += kBlock) {
            Task::NSP::FileWrite write(payload.data() + at, std::min(kBlock, kFileSize - at), device.get());
            ok = write.runTask() == Task::TASK_RESULT_OK;
        }
        ok = ok && Task::NSP::FileClose(device.get()).runTask() == Task::TASK_RESULT_OK;
        ok = ok && Task::NSP::FileOpen("bench.bin", false, device.get()).runTask() == Task::TASK_RESULT_OK;
        Task::NSP::FileSize size(device.get());
        // The size is checked before all kFileSize bytes are read in one task.
        ok = ok && size.runTask() == Task::TASK_RESULT_OK && size.getSize() == kFileSize;
        Task::NSP::FileRead read(kFileSize, device.get());
        ok = ok && read.runTask() == Task::TASK_RESULT_OK;
        ok = ok && Task::NSP::FileClose(device.get()).runTask() == Task::TASK_RESULT_OK;
        read.getData(back.data(), kFileSize);
        // Returning here skips report, so a broken round trip reports no rate.
        if (!ok || back != payload) {
            state.SkipWithError("file round trip failed");
            return;
        }
    }
    report(state);
}
BENCHMARK(BM_File1MiB_WriteRead_Zib)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(ZibBench::smokeSize(2.0, 0.001));

void BM_File1MiB_WriteRead_PythonPeer(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    auto simulated = std::make_shared<Sim::NspSimDevice>();
    // The script connects to whatever port server.port() reports.
    Sim::NspSimTcpServer server(simulated, Sim::NspSimTcpServer::Options{0, {}, false});
    server.start();
    const std::string script = "/tmp/zib_nsp_file_peer_" + std::to_string(::getpid()) + ".py";
    std::ofstream(script) << kPeer;
    const std::string command = "python3 " + script + " " + std::to_string(server.port()) + " " +
                                std::to_string(kFileSize) + " " + std::to_string(kBlock);
    for (auto _ : state) {
        std::FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        // The script prints only the elapsed seconds. If it fails or exits early, nothing reaches
        // stdout and fscanf does not return 1.
        const bool ok = pipe && std::fscanf(pipe, "%lf", &seconds) == 1;
        if (pipe)
            ::pclose(pipe);
        if (!ok) {
            state.SkipWithError("python peer failed");
            break;
        }
        // With UseManualTime, this script-measured span replaces the wall time of popen, so
        // interpreter start-up is not counted.
        state.SetIterationTime(seconds);
    }
    report(state);
    // Reached after a failure too, since the loop ends with break and not return.
    std::remove(script.c_str());
    server.stop();
}
BENCHMARK(BM_File1MiB_WriteRead_PythonPeer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(ZibBench::smokeSize(2.0, 0.001));

} // namespace
