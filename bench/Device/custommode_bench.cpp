// The custom-mode image of an all-options watch near the 10240-byte limit: the OXML encoder and
// decoder alone, the two roads of the converter, and beside them the independent Python reader
// of the same image (it only checks and unpacks the fields, building no tree).
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "bench/BenchSmoke.h"
#include "tests/Device/Kestiva/CustomMode/CustomModeTestUtil.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using namespace Duraridev::Ostrel;

namespace
{

const char* kOptions =
    "<custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/><autoscrolling/><autostart/>"
    "<autopause/><displaymode/><navigationselection/><ruleconfig/><guidance/></custommodeconfig>";

// One watch serves every case for the whole process. The block-scope statics are initialised in
// order on the first call, so the debug level is lowered before the FakeWatch is built from
// kOptions.
CustomModeTest::FakeWatch& watch()
{
    // The comma expression turns a void call into a static initialiser, so setDebugLevel runs
    // exactly once.
    static const bool s_quiet = (Vermila::setDebugLevel(LOG_LEVEL_ERROR), true);
    (void)s_quiet;
    static CustomModeTest::FakeWatch s_watch(kOptions, "Ostrel");
    return s_watch;
}

// Builds the service tree. It holds `modes` identical custom modes with ids 1..modes and
// `sportModes` sport modes of one exercise each. Only the first sport mode gets `extraExercises`
// more; serviceTree(2, 1, 1) gives two custom modes and one sport mode with two exercise entries.
pt::ptree serviceTree(int modes, int sportModes, int extraExercises)
{
    pt::ptree service;
    pt::ptree& list = service.put_child("custom_modes", pt::ptree());
    for (int i = 0; i < modes; ++i) {
        pt::ptree mode = CustomModeTest::parseXml(
            "<settings><name>Mode</name><activityid>3</activityid><autolap><use>1</use><distance>1000</"
            "distance>"
            "</autolap><usehw><hrbelt>true</hrbelt></usehw><intervaltimer><use>1</use><interval1><time>60</"
            "time>"
            "</interval1></intervaltimer></settings><displays><display><type>5</type><row1>8</row1><row2>7</"
            "row2>"
            "<views><view>20</view><view>11</view></views></display><display><type>4</type><row1>20</row1></"
            "display>"
            "</displays><rulelist><rule><index>1</index></rule><rule><index>2</index></rule></rulelist>");
        // Each pass parses a fresh copy of the mode, so only the id differs between modes.
        mode.put("settings.custommodeid", i + 1);
        // add_child appends, so every repeated custom_mode key is kept as its own child.
        list.add_child("custom_mode", mode);
    }
    for (int i = 0; i < sportModes; ++i) {
        pt::ptree sport;
        sport.put("name", "Sport");
        sport.put("activityid", 3);
        sport.add("exercise", 1);
        // The i == 0 test sits in the loop condition, so for every sport mode after the first the
        // body never runs.
        for (int k = 0; i == 0 && k < extraExercises; ++k)
            sport.add("exercise", 1);
        // The path creates sport_modes on the first call and appends one more sport_mode under it
        // on each later call.
        service.add_child("sport_modes.sport_mode", sport);
    }
    return service;
}

// Converts with a fresh converter and returns the binary length. A failed conversion returns
// 0xFFFFFFFF, which the `<= 10240` tests in bigService treat as too large, ending that search
// step.
std::uint32_t imageSize(const pt::ptree& service)
{
    OstrelCustomModeConverter c(&watch(), "");
    return c.convertTreeToDevice(service) ? c.getBinaryDeviceDataLength() : 0xFFFFFFFF;
}

// The largest image not above 10240 bytes: whole modes, then sport modes, then exercises. The
// smoke run takes a small one instead of searching.
const pt::ptree& bigService()
{
    static const pt::ptree s_tree = [] {
        if (ZibBench::smokeRun())
            return serviceTree(2, 1, 1);
        // The search starts from one mode and grows one step while the next count still fits the
        // limit.
        int modes = 1;
        while (imageSize(serviceTree(modes + 1, 0, 0)) <= 10240)
            ++modes;
        int sports = 0;
        while (imageSize(serviceTree(modes, sports + 1, 0)) <= 10240)
            ++sports;
        int extra = 0;
        // Extra exercises only go to the first sport mode. With no sport modes they change
        // nothing, so the image would always fit and this loop would never end.
        while (sports > 0 && imageSize(serviceTree(modes, sports, extra + 1)) <= 10240)
            ++extra;
        return serviceTree(modes, sports, extra);
    }();
    return s_tree;
}

// The encoder's input tree, the encoded bytes and the file that holds them for the Python reader.
struct Image {
    pt::ptree deviceTree;
    std::vector<std::uint8_t> bytes;
    std::string path;
};

const Image& image()
{
    // Built once from bigService, so all cases that use it share one image.
    static const Image s_image = [] {
        Image img;
        OstrelCustomModeConverter c(&watch(), "");
        c.convertTreeToDevice(bigService());
        img.deviceTree = c.getDeviceTree();
        img.bytes.assign(c.getBinaryDeviceData(), c.getBinaryDeviceData() + c.getBinaryDeviceDataLength());
        // A fixed file name in the temporary directory. BM_python_walk hands this path to the
        // script.
        img.path = (std::filesystem::temp_directory_path() / "zib_custommode_bench.bin").string();
        std::ofstream(img.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(img.bytes.data()),
                   static_cast<std::streamsize>(img.bytes.size()));
        return img;
    }();
    return s_image;
}

void BM_encode(benchmark::State& state)
{
    const Image& img = image();
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    OXmlConverter converter(tags, ids);
    // The buffer and the size limit passed to the encoder are both the 10240-byte limit, not the
    // image's own size.
    std::vector<std::uint8_t> buffer(10240);
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.convertTreeToBinary(img.deviceTree, buffer.data(), 10240, false));
    // Throughput is counted against the size of the image built in image(), which is also reported
    // as image_bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.bytes.size()));
    state.counters["image_bytes"] = static_cast<double>(img.bytes.size());
}

void BM_decode(benchmark::State& state)
{
    const Image& img = image();
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    OXmlConverter converter(tags, ids);
    // The decoder is given setting rows derived from the watch's options before it runs. The
    // encode case sets none.
    converter.setSettingRows(settingRows(SettingOptions::fromDevice(watch()), false));
    for (auto _ : state) {
        pt::ptree tree;
        benchmark::DoNotOptimize(converter.convertBinaryToTree(
            img.bytes.data(), tree, static_cast<std::uint32_t>(img.bytes.size()), false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.bytes.size()));
}

void BM_convertTreeToDevice(benchmark::State& state)
{
    const pt::ptree& service = bigService();
    // A new converter each iteration, so its construction falls inside the measured time of the
    // full service-to-device road.
    for (auto _ : state) {
        OstrelCustomModeConverter c(&watch(), "");
        benchmark::DoNotOptimize(c.convertTreeToDevice(service));
    }
}

void BM_convertDeviceToTree(benchmark::State& state)
{
    const Image& img = image();
    // The reverse road: image bytes back to a tree, again with a fresh converter each time.
    for (auto _ : state) {
        OstrelCustomModeConverter c(&watch(), "");
        pt::ptree tree;
        benchmark::DoNotOptimize(
            c.convertDeviceToTree(img.bytes.data(), static_cast<std::uint32_t>(img.bytes.size()), tree));
    }
}

// Seconds per walk of the Python reader, measured inside Python over 200 walks.
void BM_python_walk(benchmark::State& state)
{
    const Image& img = image();
    // In the smoke run the script walks the image once instead of 200 times.
    const int walks = ZibBench::smokeSize(200, 1);
    const std::string cmd = "python3 " ZIB_SOURCE_DIR "/tests/Device/Kestiva/CustomMode/oxml_walk.py " +
                            img.path + " --repeat " + std::to_string(walks) + " --time";
    for (auto _ : state) {
        double seconds = 0;
        if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
            // If python3 cannot start or prints no number, seconds stays 0 and the iteration
            // records zero time.
            if (std::fscanf(pipe, "%lf", &seconds) != 1)
                seconds = 0;
            ::pclose(pipe);
        }
        // The time is the script's printed figure divided by the walks, so python3's start-up is
        // not counted.
        state.SetIterationTime(seconds / walks);
    }
}

} // namespace

BENCHMARK(BM_encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode)->Unit(benchmark::kMicrosecond);
// Manual time with a fixed count of three iterations (one in the smoke run), each a separate
// python3 process.
BENCHMARK(BM_python_walk)
    ->UseManualTime()
    ->Iterations(ZibBench::smokeSize(3, 1))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convertTreeToDevice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convertDeviceToTree)->Unit(benchmark::kMicrosecond);
