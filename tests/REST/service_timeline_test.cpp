// The timeline upload of the service interface over a real "timeline.db", against the stand-in.
#include <ctime>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "SQLservices/TimelineSqlService.h"
#include "ServiceTestSupport.h"
#include "Storage/LogLibrary.h"

namespace
{

using namespace zibtest;
using TimelineSQLService::TimelineSqlService;

// 2020-06-01T00:00:00Z.
constexpr std::time_t kNow = 1590969600;

std::string isoTime(std::time_t t)
{
    char text[32];
    // gmtime_r converts in UTC and the format has no zone suffix. For example, kNow - 3600 gives
    // "2020-05-31T23:00:00".
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

class TimelineSync : public DirectServiceTest
{
  protected:
    std::string scenario() const override { return "tests/sim/qovelo/data_scenario.json"; }

    void SetUp() override
    {
        Vermila::LogLibrary::appInstance()->setDataPath(dir.path().string());
        DirectServiceTest::SetUp();
        // When the base fixture skips, the test body does not run. Returning here keeps setClock
        // off the service.
        if (IsSkipped())
            return;
        // Pins the service clock to kNow, so event ages are exact. An event at kNow - 8760 h is
        // then exactly 8760 hours old.
        service->setClock([] { return kNow; });
    }

    void addDevice(const std::string& serial, const std::string& realSerial)
    {
        pt::ptree record;
        record.put("Serial", serial);
        // Without a RealSerial the device is skipped by syncTimeline. Its events would be stored
        // under the "tuvaro-" source named after the RealSerial.
        if (!realSerial.empty())
            record.put("RealSerial", realSerial);
        record.put("Model", "Kelo");
        record.put("HwVersion", "A");
        Vermila::LogLibrary::appInstance()->updateOrAddDevice(record);
    }

    // Daily-activity events of `source`, one per time, all pending.
    void addEvents(const std::string& source, const std::vector<std::time_t>& times)
    {
        pt::ptree part;
        // Each sample gets a different daily sum, 100, 101, and so on, so no two rows are the
        // same.
        int steps = 100;
        for (std::time_t t : times) {
            pt::ptree sample;
            sample.put("TimeISO8601", isoTime(t));
            sample.put("Events.DailyActivity.Sum", steps++);
            part.add_child("Sample", sample);
        }
        TimelineSqlService::appInstance()->saveTimelinePart(part, "", source, true);
    }

    // The times of the rows still pending, through the sqlite3 tool.
    std::string pendingRows()
    {
        const std::string db = dir.file("timeline.db");
        // sqlite3 prints one row per line with columns joined by "|", for example "2020-05-31
        // 22:00:00|tuvaro-R0001". Rows come in time order, and nothing pending gives an empty
        // string.
        return TestSupport::runCommand(
            "sqlite3 " + db +
            " \"select datetime(timestamp, 'unixepoch'), source from DailyActivity "
            "where isPendingUpload=1 order by timestamp;\"");
    }

    void faults(const std::vector<int>& statuses)
    {
        nlohmann::json rules = nlohmann::json::array();
        for (int status : statuses)
            rules.push_back({{"path", "/timeline/"},
                             {"method", "POST"},
                             {"times", 1},
                             {"status", status},
                             {"body", status < 300 ? "{}" : "{\"Error\":\"x\"}"}});
        standin->addFaults(rules);
    }

    std::size_t posts() const
    {
        std::size_t n = 0;
        for (const auto& r : standin->requestLog())
            n += r["path"] == "/timeline/" && r["method"] == "POST";
        return n;
    }

    TestSupport::TempDir dir{"zib_timeline_"};
};

TEST_F(TimelineSync, SinglesSettleRejectAndGiveUpOnlyPastTheAge)
{
    if (!TestSupport::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 is needed to read the database";
    addDevice("KELO0001", "R0001");
    const std::time_t hour = 3600;
    // Posted in this order: 500 (8761 h old: given up), 500 (exactly 8760 h: stays), 200, 409.
    addEvents("tuvaro-R0001", {kNow - 8761 * hour, kNow - 8760 * hour, kNow - 5 * hour, kNow - 4 * hour});
    // The batch post gets the first 500. The singles then get 500 (given up: 8761 h is past the
    // age), 500 (stays pending), 201 (settled) and 409 (rejected, so no longer pending).
    faults({500, 500, 500, 201, 409});
    // The last single post (409) is the result; the timeline activity reports refusals as 417.
    EXPECT_EQ(service->syncTimeline(""), Vivoda::ServiceFailed);
    // One batch and four singles make five posts.
    EXPECT_EQ(posts(), 5u);
    EXPECT_EQ(pendingRows(), "2019-06-02 00:00:00|tuvaro-R0001\n");
    EXPECT_TRUE(log.contains("WebService::postPendingTimeline: Give up on event 2019-06-01T23:00:00"));
    EXPECT_TRUE(log.contains(", too much time elapsed (8761 hours)."));
    EXPECT_EQ(log.count("Give up on event"), 1u);
    EXPECT_TRUE(log.contains("WebService::postPendingTimeline: try posting events one at a time"));
}

TEST_F(TimelineSync, BatchSuccessClearsEverything)
{
    if (!TestSupport::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 is needed to read the database";
    addDevice("KELO0001", "R0001");
    addEvents("tuvaro-R0001", {kNow - 7200, kNow - 3600});
    EXPECT_EQ(service->syncTimeline("KELO0001"), Vivoda::ServiceOk);
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(pendingRows(), "");
    std::size_t uploaded = 0;
    const auto state = standin->state();
    for (const auto& entry : state["timeline"])
        uploaded += entry["Source"] == "tuvaro-R0001";
    EXPECT_EQ(uploaded, 2u);
}

TEST_F(TimelineSync, BatchUnauthorisedSendsNoSingles)
{
    if (!TestSupport::haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 is needed to read the database";
    addDevice("KELO0001", "R0001");
    addEvents("tuvaro-R0001", {kNow - 7200, kNow - 3600});
    // A 401 on the batch ends the upload without singles, and is logged as ServiceCode 417. Both
    // rows, at kNow - 2 h and kNow - 1 h, stay pending.
    faults({401});
    EXPECT_EQ(service->syncTimeline(""), Vivoda::ServiceFailed);
    EXPECT_TRUE(log.contains("ServiceCode: 417, category: HTTP, code: 401"));
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(pendingRows(), "2020-05-31 22:00:00|tuvaro-R0001\n2020-05-31 23:00:00|tuvaro-R0001\n");
}

TEST_F(TimelineSync, DevicesAreFilteredAndTheFirstFailureWins)
{
    addDevice("KELO0001", "R0001");
    addDevice("KELO0002", "");
    addDevice("KELO0003", "R0003");
    addEvents("tuvaro-R0001", {kNow - 3600});
    addEvents("tuvaro-R0003", {kNow - 3600});
    // KELO0001 gets 503 on its batch and on its single. KELO0002 has no RealSerial and is skipped.
    // KELO0003's post succeeds, which makes three posts, but the first failure decides the result.
    faults({503, 503});
    // The first device fails (batch and single), the third succeeds.
    EXPECT_EQ(service->syncTimeline(""), Vivoda::ServiceNotAvailable);
    EXPECT_TRUE(log.contains("WebService::postPendingTimeline: skipping device (KELO0002 )"));
    EXPECT_EQ(posts(), 3u);

    log.clear();
    // Asked only for KELO0003, the upload skips the others with a log line. KELO0003's event was
    // already uploaded, so nothing is pending.
    EXPECT_EQ(service->syncTimeline("KELO0003"), Vivoda::ServiceOk);
    EXPECT_TRUE(
        log.contains("WebService::postPendingTimeline: not syncing KELO0001 as only KELO0003 is asked"));
    EXPECT_TRUE(log.contains("WebService::postPendingTimeline: no pending events"));
}

TEST_F(TimelineSync, NoUserKeyNoEmptyLibrary)
{
    // With no devices the upload succeeds even before the user key is cleared.
    EXPECT_EQ(service->syncTimeline(""), Vivoda::ServiceOk) << "no devices";
    service->setUserkey("");
    addDevice("KELO0001", "R0001");
    // With a device but an empty user key the upload refuses before any request.
    EXPECT_EQ(service->syncTimeline(""), Vivoda::ServiceNotAuthorized);
    EXPECT_TRUE(log.contains("WebService::syncTimeline: missing userkey"));
    EXPECT_TRUE(standin->requestLog().empty());
}

TEST_F(TimelineSync, DownloadStoresTheAccountsTimeline)
{
    pt::ptree request;
    boost::system::error_code error;
    request.put("Source", "Zunt");
    // The account timeline comes back under "Samples" in the request tree itself.
    EXPECT_EQ(service->getTimeline(request, error), Vivoda::ServiceOk);
    EXPECT_TRUE(request.get_child_optional("Samples"));

    service->getQoveloTimeline("tuvaro-R0001", "");
    const std::string query = standin->requestLog().back()["query"];
    // The query names the source and a fixed date range, from 2015-01-01 to 2032-01-01.
    EXPECT_NE(query.find("&source=tuvaro-R0001&startdate=2015-01-01&enddate=2032-01-01"), std::string::npos)
        << query;
}

} // namespace
