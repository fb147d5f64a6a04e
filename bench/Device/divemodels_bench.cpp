// Decoding the dive logs of every dive computer model's image (the scenarios of
// tests/Device/DiveModels/gen_models.py, each of the model's own log-header layout) into dive
// log trees through the real model classes: the header parsers, their gas and tissue lists and
// the events, on top of the sample decoding that divezar_bench measures alone.
#include "Common/debug.h"
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Builds a model with a default NspExtendedDeviceInfo and an empty ZarHost pointer. Decoding here
// works only on a loaded image.
template <class T> std::unique_ptr<DiveModelBase> make()
{
    return std::make_unique<T>(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::ZarHost>());
}

// Maps the class name printed by the generator to a model. Any name not listed, Zantro included,
// falls through to Zantro.
std::unique_ptr<DiveModelBase> makeModel(const std::string& cls)
{
    if (cls == "Vk8Device")
        return make<Vk8Device>();
    if (cls == "Vk2eDevice")
        return make<Vk2eDevice>();
    if (cls == "Vk5eDevice")
        return make<Vk5eDevice>();
    if (cls == "Vk7mDevice")
        return make<Vk7mDevice>();
    if (cls == "Vk2")
        return make<Vk2>();
    if (cls == "Vk5")
        return make<Vk5>();
    if (cls == "Vk7")
        return make<Vk7>();
    if (cls == "Brenth3")
        return make<Brenth3>();
    return make<Zantro>();
}

std::string generator()
{
    return std::string("python3 ") + ZIB_SOURCE_DIR + "/tests/Device/DiveModels/gen_models.py ";
}

// Every scenario's model, its memory image loaded.
std::vector<std::unique_ptr<DiveModelBase>> models()
{
    std::vector<std::unique_ptr<DiveModelBase>> out;
    // The "names" subcommand prints one scenario per line as its name followed by its class.
    FILE* names = popen((generator() + "names").c_str(), "r");
    if (!names)
        return out;
    char line[256];
    while (std::fgets(line, sizeof(line), names)) {
        std::istringstream fields(line);
        std::string name, cls;
        // Lines without both fields are skipped rather than ending the list.
        if (!(fields >> name >> cls))
            continue;
        const std::string path =
            (std::filesystem::temp_directory_path() / ("zib_divemodels_bench_" + name + ".bin")).string();
        // A scenario whose image command exits non-zero is left out, so `all` may hold fewer
        // models than scenarios.
        if (std::system((generator() + "image " + name + " " + path).c_str()) != 0)
            continue;
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        auto model = makeModel(cls);
        // The image is given to the model before loadEeprom is called.
        model->setExtFlash(image.data(), std::uint32_t(image.size()));
        model->loadEeprom();
        out.push_back(std::move(model));
    }
    pclose(names);
    return out;
}

void BM_decode_every_model_scenario(benchmark::State& state)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    // Images are generated and loaded once, outside the timed loop, so python3's cost is not
    // measured.
    const auto all = models();
    if (all.empty()) {
        state.SkipWithError("no model image could be made (python3)");
        return;
    }
    std::size_t logs = 0;
    for (auto _ : state) {
        // Reset on each pass, so the logs counter reports the top-level log entries of one pass
        // over all models, not a total across iterations.
        logs = 0;
        for (const auto& model : all) {
            boost::property_tree::ptree tree;
            model->ParseLogs(tree);
            logs += tree.size();
            benchmark::DoNotOptimize(tree);
        }
    }
    state.counters["images"] = double(all.size());
    state.counters["logs"] = double(logs);
}

} // namespace

BENCHMARK(BM_decode_every_model_scenario)->Unit(benchmark::kMicrosecond);
