// Four threads convert with one tree adapter while they parse and write JSON text: the adapter
// and the registry are only read, the JSON text functions share the adapter's mutex. Run under
// the tsan preset this shows the absence of data races; every thread must get the result a
// single thread gets.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"

#include "tests/Adapter/AdapterTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

using namespace AdapterTest;

namespace
{

std::string roundTrip(const TreeAdapter& adapter, const std::string& json)
{
    const pt::ptree service = Vivoda::JSONAdapter::deserializeToPtree(json, false);
    pt::ptree device, back;
    adapter.convert(device, service, true, "thread");
    adapter.convert(back, device, false, "thread");
    Vivoda::JSONAdapter::Object object =
        Vivoda::JSONAdapter::convert(back, adapter.getSchema(), nullptr, false);
    const pt::ptree list =
        Vivoda::JSONAdapter::deserializeArrayToPtree("[" + json + "," + json + "]", "Sample");
    return Vivoda::JSONAdapter::serialize(object) + "/" + std::to_string(list.size());
}

TEST(AdapterThreads, FourThreadsShareOneAdapter)
{
    ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                       "/config/ServiceAdapter.xml");
    auto service = ServiceAdapterFactory::appInstance()->getAdapter("Qovelo");
    ASSERT_TRUE(service);
    const TreeAdapter* settings = service->getAdapter("settings");
    ASSERT_NE(settings, nullptr);
    const std::string json =
        TestSupport::readFileText(std::string(ZIB_SOURCE_DIR) + "/tests/sim/shapes/settings.json");
    const std::string expected = roundTrip(*settings, json);
    ASSERT_NE(expected.find("\"MaxHR\":180"), std::string::npos);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Each thread also looks the adapter up again, as the activity steps do.
                const TreeAdapter* adapter =
                    ServiceAdapterFactory::appInstance()->getAdapter("Qovelo")->getAdapter("settings");
                if (roundTrip(*adapter, json) != expected)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
