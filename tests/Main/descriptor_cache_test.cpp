// The log library as the NSP devices' descriptor cache: descriptors read from the simulator
// are cached in the data directory and taken from there by the next device object, and a
// hostile serial number never places a file outside the data directory.
#include "Main/LibraryDescriptorCache.h"
#include "Storage/LogLibrary.h"

#include "tests/Device/NspDescriptorFixtures.h"
#include "tests/Device/NspDeviceRig.h"

#include "libtbem/src/TmlDescriptor.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = boost::filesystem;
using namespace DeviceTest;

namespace
{

struct CacheRig {
    explicit CacheRig(const std::string& serial)
        : root(fs::temp_directory_path() / ("zib_descr_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this))))
    {
        fs::create_directories(root / "data" / "inner");
        library.setDataPath(root / "data" / "inner");
        setDescriptorCache(std::make_shared<Vermila::LibraryDescriptorCache>(library));
        config.serial = serial;
    }
    ~CacheRig()
    {
        setDescriptorCache(nullptr);
        fs::remove_all(root);
    }
    // Every regular file below the root, relative to it.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            if (fs::is_regular_file(it->status()))
                out.push_back(fs::relative(it->path(), root).generic_string());
        return out;
    }

    fs::path root;
    Vermila::LogLibrary library;
    Sim::NspSimConfig config;
};

} // namespace

TEST(LibraryDescriptorCache, DescriptorsAreCachedAndHostileSerialsStayInTheDataDirectory)
{
    for (const std::string serial : {"SIM0000012345", "../x", "a/b", "../../escape"}) {
        CacheRig c(serial);
        NspDeviceRig rig(c.config);
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(5000); });
        rig.sim.device().files().setStream(Sim::SimStream::PathDescriptor, settingsDescriptors());
        auto device = rig.device();
        ASSERT_EQ(device->loadDescriptor(false), DEVICE_RESULT_OK) << serial;
        const std::size_t reads = rig.sim.device().requestCount(18, 2);

        bool cached = false;
        for (const std::string& f : c.files()) {
            EXPECT_EQ(f.rfind("data/inner/", 0), 0u) << serial << ": " << f;
            if (f.find("descr+") != std::string::npos) {
                cached = true;
                EXPECT_EQ(f.find('/', std::string("data/inner/").size()), std::string::npos) << f;
            }
        }
        EXPECT_TRUE(cached) << serial;

        // The next device object takes the blob from the cache.
        auto next = rig.device();
        ASSERT_EQ(next->loadDescriptor(false), DEVICE_RESULT_OK) << serial;
        EXPECT_EQ(next->getDescriptors()->getNumberOfDescriptors(), 2u);
        EXPECT_EQ(rig.sim.device().requestCount(18, 2), reads) << serial;
    }
}
