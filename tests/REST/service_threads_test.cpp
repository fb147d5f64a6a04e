// One service object shared by two threads: their jobs run one after the other, each with its
// own activity data (run under ThreadSanitizer by the tsan preset).
#include <atomic>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "REST/QoveloServiceContextData.h"
#include "ServiceTestSupport.h"

namespace
{

using namespace zibtest;

using SharedService = DirectServiceTest;

TEST_F(SharedService, TwoThreadsRunJobsOnOneObject)
{
    constexpr int kRounds = 8;
    std::atomic<int> rulesOk{0};
    std::atomic<int> recordsOk{0};
    std::thread rules([&] {
        for (int i = 0; i < kRounds; ++i) {
            pt::ptree out;
            if (service->getRules(out, "") == Vivoda::ServiceOk && out.get_child_optional("Rules"))
                ++rulesOk;
        }
    });
    std::thread records([&] {
        for (int i = 0; i < kRounds; ++i) {
            pt::ptree out;
            if (service->getUserDevice(out, "1234567890", "Ostrel", "1.5.0") == Vivoda::ServiceOk &&
                !out.empty())
                ++recordsOk;
            std::string stamp;
            service->getSettingsSyncTimestamp(stamp);
            service->settingsChangedInServer("1234567890", "Ostrel", "1.5.0");
        }
    });
    rules.join();
    records.join();
    EXPECT_EQ(rulesOk.load(), kRounds);
    EXPECT_EQ(recordsOk.load(), kRounds);
    EXPECT_EQ(standin->requestLog().size(), static_cast<std::size_t>(3 * kRounds));
}

} // namespace
