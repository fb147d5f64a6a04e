/*
 * Turns the command line into a ZAR or ACW device model, serves it on a pseudo-terminal until
 * SIGINT or SIGTERM, then can save the EEPROM and log the traffic counts. Bad options, unreadable
 * files and sizes above 65536 bytes are caught before the pseudo-terminal opens, and they end with
 * exit code 2 and the help text. The DiveSimModel owner holds the device, and a raw pointer of its
 * concrete type is kept alongside so that saveEeprom can be called at exit. The signal handler
 * only sets a flag, which the main loop checks every 50 ms.
 */
#include "tests/sim/dive_sim_main.h"

#include "tests/TestSupport.h"
#include "tests/sim/AcwSimDevice.h"
#include "tests/sim/ZarSimDevice.h"

#include <boost/program_options.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

namespace po = boost::program_options;

namespace Sim
{

namespace
{

// Only the signal handler writes this and only the wait loop reads it; volatile sig_atomic_t is
// the type the C++ standard lets a handler write.
volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int)
{
    g_signalled = 1;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    // The stream is opened only as a probe, so a missing file becomes an invalid_argument naming
    // the path, which runDiveSim reports with exit code 2.
    if (!std::ifstream(path, std::ios::binary))
        throw std::invalid_argument("cannot read " + path);
    return TestSupport::readFileBytes(path);
}

} // namespace

int runDiveSim(int argc, char** argv, DiveFamily family)
{
    po::options_description desc("Options");
    desc.add_options()("help", "this text")("eeprom-file", po::value<std::string>(), "initial EEPROM image")(
        "eeprom-size", po::value<std::uint32_t>(), "EEPROM size in bytes (at most 65536)")(
        "seed", po::value<std::uint64_t>(), "seed of the default images")("device-id", po::value<unsigned>(),
                                                                          "ZAR device id (27 = Vk7m)")(
        "model-code", po::value<unsigned>(), "ACW model code (12)")("fault-script", po::value<std::string>(),
                                                                    "fault rules")(
        "save-dir", po::value<std::string>(), "write eeprom.bin here at exit")("verbose",
                                                                               "log the byte counts at exit");
    po::variables_map vm;
    // model owns the device for the whole run; zar and acw only alias it, and exactly one of them
    // is set once the try block succeeds.
    std::unique_ptr<DiveSimModel> model;
    ZarSimDevice* zar = nullptr;
    AcwSimDevice* acw = nullptr;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << desc;
            return 0;
        }
        std::vector<std::uint8_t> image;
        if (vm.count("eeprom-file"))
            image = readFile(vm["eeprom-file"].as<std::string>());
        // 0 stands for "no --eeprom-size", so the family's config keeps its own default size.
        const auto size = vm.count("eeprom-size") ? vm["eeprom-size"].as<std::uint32_t>() : 0u;
        // Both an explicit size and a file's length are checked, and before any device is built;
        // for example --eeprom-size 70000 is refused here.
        if (size > 0x10000 || image.size() > 0x10000)
            throw std::invalid_argument("the EEPROM holds at most 65536 bytes");
        const auto faults = vm.count("fault-script")
                                ? parseDiveFaultScript(vm["fault-script"].as<std::string>())
                                : std::vector<DiveFaultRule>{};
        if (family == DiveFamily::Zar) {
            ZarSimConfig config;
            if (size)
                config.eepromSize = size;
            if (vm.count("seed"))
                config.seed = vm["seed"].as<std::uint64_t>();
            if (vm.count("device-id"))
                config.deviceId = static_cast<std::uint8_t>(vm["device-id"].as<unsigned>());
            auto device = std::make_unique<ZarSimDevice>(config);
            if (!image.empty())
                device->setEeprom(image);
            device->setFaults(faults);
            zar = device.get();
            model = std::move(device);
        } else {
            AcwSimConfig config;
            if (size)
                config.eepromSize = size;
            if (vm.count("seed"))
                config.seed = vm["seed"].as<std::uint64_t>();
            if (vm.count("model-code"))
                config.modelCode = static_cast<std::uint8_t>(vm["model-code"].as<unsigned>());
            auto device = std::make_unique<AcwSimDevice>(config);
            device->setFaults(faults);
            acw = device.get();
            model = std::move(device);
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n" << desc;
        return 2;
    }

    // The handlers are installed only after the options were accepted, so an option error still
    // returns 2 at once.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The pseudo-terminal serves the model for as long as pty lives, which is until return;
    // std::endl flushes, so a parent reading a pipe gets the "pty PATH" line straight away.
    DiveSimPty pty(*model);
    std::cout << "pty " << pty.path() << std::endl;
    while (!g_signalled)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Saving happens only after the wait loop, that is after a signal; the file is always named
    // eeprom.bin inside the given directory.
    if (vm.count("save-dir")) {
        const std::string path = vm["save-dir"].as<std::string>() + "/eeprom.bin";
        if (zar)
            zar->saveEeprom(path);
        if (acw)
            acw->saveEeprom(path);
    }
    if (vm.count("verbose"))
        std::cerr << "bytes in " << pty.bytesIn() << ", out " << pty.bytesOut() << std::endl;
    return 0;
}

} // namespace Sim
