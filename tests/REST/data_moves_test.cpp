// The move upload against the service stand-in: the result code, the step's code, the status
// left in the move, the caller's counter, and the wait limit of the connection after the POST.
#include <gtest/gtest.h>

#include "DataTestSupport.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/SyncDeviceMovesContext.h"

namespace
{

using namespace zibtest;

// One plain log with a start time, a duration, an activity and a single sample; with withSerial
// false the tree has no device.serial, which the missing-serial case needs.
pt::ptree moveTree(const std::string& start, bool withSerial = true)
{
    pt::ptree tree;
    tree.put("device.model", "Ostrel");
    if (withSerial)
        tree.put("device.serial", "DATA0001");
    tree.put("logs.Log.header.DateTime", start);
    tree.put("logs.Log.header.Duration", "3600.5");
    tree.put("logs.Log.header.Activity", "Run");
    tree.put("logs.Log.Samples.Sample.Time", "1");
    tree.put("logs.Log.Samples.Sample.HR", "2");
    return tree;
}

class MoveUpload : public DataStandinTest
{
  protected:
    void TearDown() override
    {
        // The upload limit is set on the class, not on one object, so a test that shortens it
        // would otherwise shorten it for every later test.
        Vivoda::SyncDeviceMoves::setUploadTimeout(1800);
        DataStandinTest::TearDown();
    }

    struct Outcome {
        Vivoda::ReturnCode result;
        Vivoda::ReturnCode step;
    };
    // Runs one SyncDeviceMovesContext over a fresh data object that points at the tree, and
    // returns both the run's mResult and the step's own code; these differ for a move the service
    // already holds, where the result is RC_OK and the step RC_CONFLICT.
    Outcome upload(pt::ptree& tree)
    {
        auto data = newData(&tree);
        // The context increments this counter through the pointer for each move it counts as sent.
        data->mMovesSynced = &counter;
        // The markup format is chosen exactly when the tree has a tml.DeviceLog node.
        data->mTmlFormat = tree.get_child_optional("tml.DeviceLog").has_value();
        auto context = boost::make_shared<Vivoda::SyncDeviceMovesContext>();
        const Vivoda::ReturnCode step = context->run(data);
        return {data->mResult, step};
    }

    std::int32_t counter = 0;
};

TEST_F(MoveUpload, AcceptedMoveCountsAndLeavesTheStatus)
{
    // The service answers 200, or 201 when it created the move; both are a sent move.
    for (const int answer : {200, 201}) {
        SCOPED_TRACE(answer);
        // Reset clears the log, the faults and the stored moves, so the 200 fault and a stored
        // move from one pass do not reach the next.
        standin->reset();
        counter = 0;
        // Without a fault the service answers 201 and stores the move; the fault makes it answer
        // 200 with "{}" and store nothing, hence 1 or 0 moves in the state.
        if (answer == 200)
            standin->addFaults(
                nlohmann::json::array({{{"path", "/moves/"}, {"status", 200}, {"body", "{}"}}}));
        pt::ptree move = moveTree("2016-05-01T10:11:12");
        const Outcome out = upload(move);
        EXPECT_EQ(out.result, Vivoda::RC_OK);
        EXPECT_EQ(out.step, Vivoda::RC_OK);
        EXPECT_EQ(counter, 1);
        EXPECT_EQ(move.get<int>("logs.Log.QVStatusCode"), answer);
        EXPECT_EQ(requests(), std::vector<std::string>{"POST /moves/"});
        EXPECT_EQ(standin->state()["moves"].size(), answer == 201 ? 1u : 0u);
    }
}

TEST_F(MoveUpload, MoveTheServiceHoldsIsASuccessWithoutCounting)
{
    pt::ptree first = moveTree("2016-05-01T10:11:12");
    // The first upload stores the move, so the second with the same start time is answered 409.
    ASSERT_EQ(upload(first).result, Vivoda::RC_OK);
    pt::ptree again = moveTree("2016-05-01T10:11:12");
    const Outcome out = upload(again);
    EXPECT_EQ(out.result, Vivoda::RC_OK);
    EXPECT_EQ(out.step, Vivoda::RC_CONFLICT);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(again.get<int>("logs.Log.QVStatusCode"), 409);
    EXPECT_TRUE(log.contains("Move already synced to Qovelo. Continuing from next."));
}

TEST_F(MoveUpload, RefusalsLogTheirErrorLines)
{
    struct Case {
        const char* name;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"bad request", 400, "[ann] SyncDeviceMoves response BadRequest"},
        {"not authorised", 401,
         "[ann] SyncDeviceMoves response ServiceNotAuthorized You need to go to qovelo and allow access from "
         "this software."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->reset();
        log.clear();
        // The fault answers with the status alone; the result equals that status and QVStatusCode
        // records it.
        standin->addFaults(nlohmann::json::array({{{"path", "/moves/"}, {"status", c.status}}}));
        pt::ptree move = moveTree("2016-05-01T10:11:12");
        const Outcome out = upload(move);
        EXPECT_EQ(out.result, c.status);
        EXPECT_EQ(move.get<int>("logs.Log.QVStatusCode"), c.status);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(counter, 0);
    }
}

TEST_F(MoveUpload, UnknownUserKeyIsNotAuthorised)
{
    // A user key that the scenario does not know is answered 401.
    client->setUserkey("someone-else");
    pt::ptree move = moveTree("2016-05-01T10:11:12");
    EXPECT_EQ(upload(move).result, Vivoda::RC_UNAUTHORIZED);
    EXPECT_EQ(move.get<int>("logs.Log.QVStatusCode"), 401);
}

TEST_F(MoveUpload, StalledPostTimesOutAndTheLimitIsRestored)
{
    // The silence this test waits for is the one it tests; the answer never comes.
    Vivoda::SyncDeviceMoves::setUploadTimeout(1);
    // With no extra time the 1-second upload limit is the only wait, and the 20-second stall ends
    // the request by timeout; a status of 0 means no answer came.
    client->setExtraTimeout(0);
    standin->addFaults(nlohmann::json::array({{{"path", "/moves/"}, {"stall", true}, {"stall_ms", 20000}}}));
    pt::ptree move = moveTree("2016-05-01T10:11:12");
    const Outcome out = upload(move);
    EXPECT_EQ(out.result, Vivoda::RC_TIMEOUT);
    EXPECT_EQ(move.get<int>("logs.Log.QVStatusCode"), 0);
    EXPECT_EQ(client->getExtraTimeout(), 0u) << "the next request would inherit the move's limit";
}

TEST_F(MoveUpload, PreviousLimitOfTheConnectionComesBack)
{
    // A limit set before the upload must be back on the connection afterwards, here 7.
    client->setExtraTimeout(7);
    pt::ptree move = moveTree("2016-05-01T10:11:12");
    EXPECT_EQ(upload(move).result, Vivoda::RC_OK);
    EXPECT_EQ(client->getExtraTimeout(), 7u);
}

TEST_F(MoveUpload, EmptyMoveAndMissingSerialSendNothing)
{
    pt::ptree empty;
    empty.put("device.model", "Ostrel");
    empty.put("device.serial", "DATA0001");
    const pt::ptree before = empty;
    // A tree without logs is a success that sends nothing and leaves the tree exactly as it was.
    EXPECT_EQ(upload(empty).result, Vivoda::RC_OK);
    EXPECT_EQ(empty, before);

    pt::ptree noSerial = moveTree("2016-05-01T10:11:12", false);
    const Outcome out = upload(noSerial);
    // A missing serial is refused before any request and writes no status into the log.
    EXPECT_EQ(out.result, Vivoda::RC_BAD_REQUEST);
    EXPECT_FALSE(noSerial.get_optional<int>("logs.Log.QVStatusCode"));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(counter, 0);
}

TEST_F(MoveUpload, MarkupLogWinsOverThePlainOne)
{
    // With both logs present only the markup one is sent: its status 201 lands under tml.DeviceLog
    // and the stored start time is its header's, not the plain log's.
    pt::ptree tree = moveTree("2016-05-01T10:11:12");
    tree.put("tml.DeviceLog.Header.DateTime", "2016-06-01T08:00:00");
    tree.put("tml.DeviceLog.Header.Duration", "60");
    tree.put("tml.DeviceLog.Header.Activity", "Walk");
    EXPECT_EQ(upload(tree).result, Vivoda::RC_OK);
    EXPECT_EQ(tree.get<int>("tml.DeviceLog.QVStatusCode"), 201);
    EXPECT_FALSE(tree.get_optional<int>("logs.Log.QVStatusCode"));
    ASSERT_EQ(standin->state()["moves"].size(), 1u);
    EXPECT_EQ(standin->state()["moves"][0]["StartTime"], "2016-06-01T08:00:00");
}

TEST(TrackSampleTimeMatch, ComparesLocalTimes)
{
    TestSupport::LogCapture log;
    const auto a = Util::Json::parse(R"({"LocalTime":"2016-01-01T10:00:00.000","HR":1})");
    const auto b = Util::Json::parse(R"({"LocalTime":"2016-01-01T10:00:00.000"})");
    const auto c = Util::Json::parse(R"({"LocalTime":"2016-01-01T10:00:01.000"})");
    // a carries an HR member that b lacks, and they still match on equal LocalTime.
    EXPECT_TRUE(Vivoda::TrackSampleTimeMatch(a, b));
    EXPECT_FALSE(Vivoda::TrackSampleTimeMatch(a, c));
    // A sample without LocalTime throws TypeError and writes an "Assert failed" line to the log.
    EXPECT_THROW(Vivoda::TrackSampleTimeMatch(a, Util::Json::parse(R"({"HR":2})")), Util::Json::TypeError);
    EXPECT_TRUE(log.contains("Assert failed"));
}

} // namespace
