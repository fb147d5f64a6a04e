// Loading a 4 MB Intel HEX file (about 1.5 MiB of data, with linear address records) into the
// firmware model, next to objcopy turning the same file into a binary. Both read the file from
// disk; objcopy's time includes starting the process. Ratio = HexLoader / Objcopy.
#include "Firmware/FirmwareLoader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace
{

const std::string& hexFile()
{
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "zib_bench_4mb.hex").string();
        std::ofstream out(p);
        std::uint32_t x = 12345;
        char line[64];
        for (std::uint32_t address = 0; address < 0x180000; address += 16) {
            // At each 64 KiB boundary a type-04 record gives the upper 16 address bits, 24 records
            // in all; at 0x10000, hi is 1 and the checksum is -(2+4+0+1) & 0xFF = 0xF9.
            if ((address & 0xFFFF) == 0) {
                const unsigned hi = address >> 16;
                std::snprintf(line, sizeof line, ":02000004%04X%02X\n", hi,
                              (-(2 + 4 + (hi >> 8) + (hi & 0xFF))) & 0xFF);
                out << line;
            }
            // The checksum starts from the byte count 16 and both address bytes; record type 00
            // adds nothing.
            unsigned sum = 16 + ((address >> 8) & 0xFF) + (address & 0xFF);
            std::snprintf(line, sizeof line, ":10%04X00", address & 0xFFFF);
            out << line;
            for (int i = 0; i < 16; ++i) {
                x = x * 1103515245u + 12345u;
                const unsigned b = (x >> 16) & 0xFF;
                sum += b;
                std::snprintf(line, sizeof line, "%02X", b);
                out << line;
            }
            // The two's complement makes all bytes of the record sum to zero modulo 256.
            std::snprintf(line, sizeof line, "%02X\n", (-sum) & 0xFF);
            out << line;
        }
        // Type-01 end-of-file record.
        out << ":00000001FF\n";
        return p;
    }();
    return path;
}

void HexLoader(benchmark::State& state)
{
    const std::string& path = hexFile();
    for (auto _ : state) {
        DDR::HEXFirmwareLoader loader(0);
        std::unique_ptr<DDR::Firmware> fw(loader.load(path.c_str()));
        benchmark::DoNotOptimize(fw->getSize("main"));
    }
    // Throughput is counted in bytes of HEX text, not in decoded data bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}

void Objcopy(benchmark::State& state)
{
    const std::string& path = hexFile();
    // Each round overwrites the same .bin file beside the HEX file.
    const std::string cmd = "objcopy -I ihex -O binary " + path + " " + path + ".bin";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("objcopy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}

} // namespace

BENCHMARK(HexLoader)->Unit(benchmark::kMillisecond);
BENCHMARK(Objcopy)->Unit(benchmark::kMillisecond);
