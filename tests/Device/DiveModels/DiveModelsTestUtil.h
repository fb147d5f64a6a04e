// Helpers of the dive model tests: models built from known identification (no device), the
// independent image generator gen_models.py, and the ZAR simulator rig for the models.
#pragma once

#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"
#include "tests/TestSupport.h"
#include "tests/sim/DiveSimRig.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace DiveModelsTest
{

using boost::property_tree::ptree;

// The identification behind the "Device" subtree that gen_models.py expects.
inline NspExtendedDeviceInfo knownInfo()
{
    NspExtendedDeviceInfo info;
    std::memcpy(info.name.data(), "VKTEST", 6);
    std::memcpy(info.serial.data(), "12345678", 8);
    info.swVersion = NspVersion(1, 2, 3);
    info.hwVersion = NspVersion(4, 5, 6);
    info.bslVersion = NspVersion(7, 8, 9);
    info.maxPacketDataLength = 240;
    return info;
}

template <class T> std::unique_ptr<DiveModelBase> known()
{
    auto model = std::make_unique<T>(knownInfo(), std::shared_ptr<Duraridev::ZarHost>());
    model->setFriendlyName("Diver");
    model->setModel("DiveModel");
    return model;
}

// A model of the named class from known identification; Vk2rDevice has no such constructor
// and is made on no host.
inline std::unique_ptr<DiveModelBase> makeModel(const std::string& cls)
{
    if (cls == "Vk8Device")
        return known<Vk8Device>();
    if (cls == "Vk2eDevice")
        return known<Vk2eDevice>();
    if (cls == "Vk5eDevice")
        return known<Vk5eDevice>();
    if (cls == "Vk7mDevice")
        return known<Vk7mDevice>();
    if (cls == "Vk2")
        return known<Vk2>();
    if (cls == "Vk5")
        return known<Vk5>();
    if (cls == "Vk7")
        return known<Vk7>();
    if (cls == "Brenth3")
        return known<Brenth3>();
    if (cls == "Zantro")
        return known<Zantro>();
    if (cls == "Vk2rDevice")
        return std::make_unique<Vk2rDevice>(std::shared_ptr<Duraridev::ZarHost>());
    throw std::invalid_argument(cls);
}

inline std::string sourceDir()
{
    return std::string(ZIB_SOURCE_DIR) + "/tests/Device/DiveModels";
}

inline std::string python(const std::string& args, int* status = nullptr)
{
    return TestSupport::runCommand("python3 " + sourceDir() + "/gen_models.py " + args, status);
}

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    return TestSupport::readFileBytes(path);
}

inline std::string readText(const std::string& path)
{
    const auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string toXml(const ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

// The image of a generator scenario; empty when python3 is missing or the generator failed.
inline std::vector<std::uint8_t> scenarioImage(const std::string& name)
{
    const std::string path = ::testing::TempDir() + "divemodels_" + name + ".bin";
    int status = -1;
    python("image " + name + " " + path, &status);
    if (status != 0)
        return {};
    return readFile(path);
}

// Loads an image into a model and walks its ring; the dives under one "logs" element.
inline ptree parseImage(DiveModelBase& model, const std::vector<std::uint8_t>& image)
{
    model.setExtFlash(image.data(), std::uint32_t(image.size()));
    model.loadEeprom();
    ptree logs;
    model.ParseLogs(logs);
    ptree root;
    root.add_child("logs", logs);
    return root;
}

// A model on the ZAR simulator: the rig builds its device from (host, flag).
template <class M> struct OnSim : M {
    OnSim(std::shared_ptr<Duraridev::ZarHost> host, bool) : M(std::move(host)) {}
};
template <class M>
using ModelRig =
    Sim::DiveRig<Sim::ZarSimDevice, Sim::ZarSimConfig, Duraridev::ZarProtocol, Duraridev::ZarHost, OnSim<M>>;

} // namespace DiveModelsTest
