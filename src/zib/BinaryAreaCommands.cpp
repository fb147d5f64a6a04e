/*
 * Command-line handlers for an end device's binary data areas: list them, write a file into one,
 * read one into a file, prefix a file with its length, and convert the CustomModes area to JSON.
 * create_binary_area_commander waits for the current end device and passes it to
 * createForEndDevice. createForEndDevice builds a commander only for a ZuntDevice and runs its
 * init, which fetches the area list into the device tree. binary_area_command runs one command on
 * that commander. convert_custommode_binary2json runs the read command, then converts the file it
 * wrote. The area name, file paths and quiet flag are globals shared by these functions.
 */
#include "zib/BinaryAreaCommands.h"

#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

// What the custom-mode command reads of its binary file.
constexpr std::size_t kCustomModeFileBuffer = 12288;

} // namespace

namespace Zib
{

BinaryAreaCommander* BinaryAreaCommander::createForEndDevice(EndDevice* device)
{
    // The unique_ptr deletes a commander whose init fails. On success, release hands ownership to
    // the caller, who must delete it.
    std::unique_ptr<BinaryAreaCommander> commander;
    // A device whose class name matches but whose cast fails is still reported as unsupported.
    if (device && device->getClassName() == "ZuntDevice") {
        if (auto* zunt = dynamic_cast<ZuntDevice*>(device))
            commander = std::make_unique<ZuntBinaryAreaCommander>(zunt);
    }
    if (!commander) {
        DBG_ERROR("BinaryAreaCommander::createForEndDevice: unsupported device.");
        return nullptr;
    }
    if (!commander->init())
        return nullptr;
    return commander.release();
}

bool BinaryAreaCommander::addSize(const std::string& input, const std::string& output)
{
    std::ifstream in(input, std::ios::binary);
    if (!in)
        return false;
    // The whole file is read into memory. The extra parentheses keep the declaration from being
    // parsed as a function.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    // u32 little-endian byte count (its low 32 bits), then the bytes unchanged.
    Util::ByteWriter writer;
    writer.reserve(bytes.size() + 4);
    // For example, a 10-byte file becomes 14 bytes that start with 0A 00 00 00.
    writer.u32le(static_cast<std::uint32_t>(bytes.size()));
    writer.bytes(bytes);
    // An empty output path overwrites the input file.
    return FrontEnd::writeBytes(output.empty() ? input : output, writer.data());
}

bool ZuntBinaryAreaCommander::init()
{
    // A fresh list: the device adds a new one beside any that an earlier commander left.
    pt::ptree& tree = mDevice->getDeviceTree();
    if (auto tml = tree.get_child_optional("tml"))
        tml->erase("BinaryDataAreas");
    // If this fails, the tree has no BinaryDataAreas entry at all, because it was erased above.
    if (mDevice->getBinaryAreaTree(tree) != DEVICE_RESULT_OK) {
        DBG_ERROR("ZuntBinaryAreaCommander::ZuntBinaryAreaCommander: fetching binary areas failed.");
        return false;
    }
    return true;
}

bool ZuntBinaryAreaCommander::print()
{
    mDevice->printBinaryAreas(mDevice->getDeviceTree(), std::cout);
    return true;
}

bool ZuntBinaryAreaCommander::write(const std::string& name, const std::string& file, bool save)
{
    pt::ptree& tree = mDevice->getDeviceTree();
    // Any non-OK result is reported as BINARY_AREA_NO_SUCH_AREA.
    if (mDevice->setBinaryAreaFile(tree, name, file) != DEVICE_RESULT_OK) {
        setError(BINARY_AREA_NO_SUCH_AREA);
        return false;
    }
    // Without save the file is only recorded in the tree. binary_area_command always passes true.
    if (!save)
        return true;
    if (mDevice->saveBinarySettings(tree) != DEVICE_RESULT_OK) {
        setError(BINARY_AREA_TRANSFER_FAILED);
        return false;
    }
    return true;
}

bool ZuntBinaryAreaCommander::read(const std::string& name, const std::string& file)
{
    if (mDevice->loadBinaryAreaToFile(mDevice->getDeviceTree(), name, file) != DEVICE_RESULT_OK) {
        setError(BINARY_AREA_TRANSFER_FAILED);
        return false;
    }
    return true;
}

} // namespace Zib

Zib::BinaryAreaCommander* create_binary_area_commander()
{
    // The current device is taken only when waiting succeeds.
    const std::shared_ptr<EndDevice> device = waitForEndDevice(0) ? currentDevice() : nullptr;
    if (!device) {
        if (!quiet)
            std::cout << "No end device." << std::flush;
        return nullptr;
    }
    // Only a raw pointer reaches the commander. This shared_ptr ends at the return, so
    // binary_area_command takes its own hold.
    return Zib::BinaryAreaCommander::createForEndDevice(device.get());
}

int binary_area_command(Zib::BinaryAreaCommand command)
{
    std::unique_ptr<Zib::BinaryAreaCommander> commander(create_binary_area_commander());
    if (!commander)
        return -1;
    // The commander points into the device: keep it alive while the commander is used.
    const std::shared_ptr<EndDevice> held = currentDevice();
    bool ok = true;
    switch (command) {
    case Zib::BINARY_AREA_LIST:
        ok = commander->print();
        break;
    case Zib::BINARY_AREA_WRITE:
        ok = commander->write(binaryAreaName, binaryAreaFilePath, true);
        break;
    case Zib::BINARY_AREA_READ:
        ok = commander->read(binaryAreaName, binaryAreaFilePath);
        break;
    // An unknown command does nothing and still returns 0.
    default:
        break;
    }
    // `held` was declared after `commander`, so it would be destroyed first. Resetting here
    // destroys the commander while the device is still held.
    commander.reset();
    return ok ? 0 : -1;
}

int convert_custommode_binary2json()
{
    // Zeroed: a short or unreadable file leaves the rest of the buffer defined.
    std::vector<std::uint8_t> buffer(kCustomModeFileBuffer, 0);
    const std::string binaryFile = customModeBinFilePath;
    // These globals are what binary_area_command reads. The read writes the CustomModes area to
    // binaryFile.
    binaryAreaName = "CustomModes";
    if (!quiet)
        std::cout << "convert_custommode_binary2json start" << std::endl;
    binaryAreaFilePath = binaryFile;
    // If the read fails, the function returns before the file is opened.
    const int result = binary_area_command(Zib::BINARY_AREA_READ);
    if (result != 0)
        return result;
    if (!quiet)
        std::cout << "convert_custommode_binary2json load custommode" << std::endl;
    {
        std::ifstream in(binaryFile, std::ios::binary);
        // The read is not checked. A short file leaves the rest of the buffer zero, and the full
        // 12288-byte buffer is still passed to the converter.
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    }
    if (!quiet) {
        std::cout << "convert_custommode_binary2json read binary custommode file" << std::endl;
        std::cout << "convert_custommode_binary2json convert binary buffer to ptree" << std::endl;
    }
    const std::shared_ptr<EndDevice> device = currentDevice();
    auto* nsp = dynamic_cast<NspEndDevice*>(device.get());
    // A device that is not an NspEndDevice ends the conversion with -1.
    if (!nsp)
        return -1;
    pt::ptree tree;
    {
        Duraridev::Ostrel::OstrelCustomModeConverter converter(nsp, "CustomModes");
        // A failed step is logged by the converter; the modes built so far are kept.
        converter.convertDeviceToTree(buffer.data(), static_cast<std::uint32_t>(buffer.size()), tree);
    }
    std::ostringstream json;
    pt::write_json(json, tree, true);
    // The JSON is printed even when quiet is set.
    std::cout << "Custom Modes: " << std::endl << json.str() << std::endl;
    std::string error;
    // On failure, writeText fills `error` with the message printed below.
    if (!FrontEnd::writeText(customModeJsonFilePath, json.str(), &error)) {
        std::cout << "Error: cannot write " << customModeJsonFilePath << ": " << error << std::endl;
        return -1;
    }
    return 0;
}
