// Descriptor cache files ("descr+<serial>+<version>" in the data directory): any bytes as the
// cached descriptors of a device, read back through the log library as the NSP devices' cache
// and decoded into a descriptor set as a device's descriptor load does, then used for a small
// query. A bad file is a decoder exception (the device then reads its descriptors again), never
// a crash or a hang.
#include "Common/debug.h"
#include "Main/LibraryDescriptorCache.h"
#include "Storage/LogLibrary.h"
#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDescriptor.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace
{

namespace fs = boost::filesystem;

bool dropLine(LogLevel, const char*)
{
    return false;
}

Vermila::LogLibrary& library()
{
    static Vermila::LogLibrary* lib = [] {
        Vermila::setDebugLevel(LOG_LEVEL_TRACE); // every message is formatted, none is kept
        Vermila::setDebugLogCallback(&dropLine);
        const fs::path dir = fs::temp_directory_path() / fs::unique_path("zib-fuzz-descrcache-%%%%-%%%%");
        fs::create_directories(dir);
        auto* l = new Vermila::LogLibrary;
        l->setDataPath(dir);
        boost::property_tree::ptree info;
        info.put("serial", "FZ0001");
        info.put("model", "FuzzModel");
        l->addDevice(info);
        return l;
    }();
    return *lib;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Vermila::LogLibrary& lib = library();
    lib.setDeviceDescriptors("FZ0001", "1.2.3", size, data);
    Vermila::LibraryDescriptorCache cache(lib);
    const auto blob = cache.getDeviceDescriptors("FZ0001", "1.2.3");
    if (size != 0 && (!blob || blob->size() != size))
        std::abort(); // the cache gives back what it stored
    if (!blob)
        return 0;
    auto descriptors = std::make_shared<BTML::TmlDescriptor>();
    try {
        BTML::TmlParser parser(descriptors);
        parser.decode(blob->data(), static_cast<std::uint32_t>(blob->size()));
    } catch (const std::exception&) {
        return 0;
    }
    for (const BTML::PathDescriptor* d : descriptors->getDescriptors())
        (void)descriptors->getDescriptors(d->mPath);
    try {
        BTML::TmlParser query(descriptors);
        (void)query.encode(std::string("<tml><DeviceSettings><Volume/><Name/></DeviceSettings></tml>"), "",
                           0);
    } catch (const std::exception&) {
    }
    return 0;
}
