// The record, conversion and device-creation steps against a recording endpoint client: serial
// checks, query flags, answers that do not parse, the record text and the adapter choice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "REST/VivodaException.h"
#include "SettingsTestSupport.h"
#include "platform/http/http_options.h"

namespace
{

using namespace zibtest;
using Vivoda::ReturnCode;

class RecordSteps : public ::testing::Test
{
  protected:
    void SetUp() override { loadAdapters(); }
    TestSupport::LogCapture log;
    SettingsRun r;
};

TEST_F(RecordSteps, InvalidSerialsSendNothing)
{
    // An empty serial, "0" and all zeros are refused before any request, with 400 and the details
    // text.
    for (const std::string serial : {"", "0", "000000000000"}) {
        SCOPED_TRACE("serial '" + serial + "'");
        SettingsRun run;
        run.data->mSerial = serial;
        Vivoda::GetUserDeviceContext context;
        context.run(run.data);
        EXPECT_TRUE(run.conn->calls.empty());
        EXPECT_EQ(run.data->mResult, Vivoda::RC_BAD_REQUEST);
        EXPECT_EQ(run.data->getHttpCode().value(), 400);
        EXPECT_EQ(run.data->getHttpErrorDetails(), "Invalid Serial Number");
    }
    // Leading or trailing zeros alone do not make a serial invalid; it is sent as the target
    // unchanged.
    for (const std::string serial : {"0123", "1000"}) {
        SettingsRun run;
        run.data->mSerial = serial;
        Vivoda::GetUserDevice step(false);
        EXPECT_EQ(step.run(run.data), Vivoda::RC_OK);
        ASSERT_EQ(run.conn->calls.size(), 1u);
        EXPECT_EQ(run.conn->calls[0].target, serial);
    }
}

TEST_F(RecordSteps, CreationStepsCheckTheTreeSerial)
{
    for (const char* tree : {"device { model X }", "device { serial \"\" }", "device { serial 0000 }"}) {
        SCOPED_TRACE(tree);
        SettingsRun run;
        run.device = info(tree);
        run.data->mRequestBody = "earlier";
        Vivoda::CreateDevice create;
        Vivoda::CreateNotFoundDevice notFound;
        Vivoda::CreateUnauthorizedDevice unauthorized;
        for (StateMachine::Operation* step :
             std::initializer_list<StateMachine::Operation*>{&create, &notFound, &unauthorized}) {
            run.data->mResult = Vivoda::RC_OK;
            try {
                step->run(run.data);
                // This line is reached only if the step does not throw.
                ADD_FAILURE() << step->getID() << " accepted the serial";
            } catch (const Vivoda::VivodaException& e) {
                EXPECT_EQ(e.output(), "Invalid Serial Number");
                EXPECT_EQ(e.what().value(), 400);
            }
            EXPECT_EQ(run.data->mResult, Vivoda::RC_BAD_REQUEST);
        }
        EXPECT_EQ(run.data->mRequestBody, "earlier");
        EXPECT_TRUE(run.conn->calls.empty());
    }
}

TEST_F(RecordSteps, GetUserDeviceQueryFlags)
{
    // The query flag follows mFullSettings at each run: "changed" for the first call and "full"
    // for the second.
    Vivoda::GetUserDevice step(true);
    r.data->mFullSettings = false;
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_FALSE(step.includeAllCustomModes());
    r.data->mFullSettings = true;
    step.run(r.data);
    ASSERT_EQ(r.conn->calls.size(), 2u);
    EXPECT_EQ(r.conn->calls[0].body, "changed,Ostrel,1.5.4");
    EXPECT_EQ(r.conn->calls[1].body, "full,Ostrel,1.5.4");
}

TEST_F(RecordSteps, GetUserDeviceAnswers)
{
    Vivoda::GetUserDevice step(false);
    r.conn->queue("getUserdevice", Vivoda::RC_OK,
                  R"({"Serial":"SYNC0001","Name":null,"Settings":{"MaxHR":180}})");
    EXPECT_EQ(step.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mUserDeviceTree.get<std::string>("Settings.MaxHR"), "180");
    // A null member is dropped from the parsed tree.
    EXPECT_FALSE(r.data->mUserDeviceTree.get_child_optional("Name")) << "null members are left out";

    // A 404 answer keeps the tree from the earlier fetch; Serial is still there.
    r.conn->queue("getUserdevice", Vivoda::RC_NOT_FOUND, "{}");
    EXPECT_EQ(step.run(r.data), Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.data->mUserDeviceTree.get<std::string>("Serial"), "SYNC0001");

    // An array or text that is not JSON gives SERVER_ERROR, with EXPECTATION_FAILED and 500 stored
    // in that run's data.
    for (const char* body : {"[]", "not json"}) {
        SettingsRun run;
        run.conn->queue("getUserdevice", Vivoda::RC_OK, body);
        EXPECT_EQ(step.run(run.data), Vivoda::RC_SERVER_ERROR) << body;
        EXPECT_EQ(run.data->mResult, Vivoda::RC_EXPECTATION_FAILED);
        EXPECT_EQ(run.data->getHttpCode().value(), 500);
    }
}

TEST_F(RecordSteps, UpdateUserDeviceSendsTheBodyUnchanged)
{
    Vivoda::UpdateUserDevice step;
    // An empty body is sent as it is. The target is the serial, and a 409 is passed through to
    // both return and mResult.
    r.data->mRequestBody = "";
    r.conn->queue("updateUserdevice", Vivoda::RC_CONFLICT);
    EXPECT_EQ(step.run(r.data), Vivoda::RC_CONFLICT);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_CONFLICT);
    ASSERT_EQ(r.conn->calls.size(), 1u);
    EXPECT_EQ(r.conn->calls[0].target, "SYNC0001");
    EXPECT_EQ(r.conn->calls[0].body, "");
    EXPECT_TRUE(lineEndsWith(log, "[ann] UpdateUserDevice run "));
}

// Which members the record text of CreateDevice holds, and the TML flag, by the tree's branches.
TEST_F(RecordSteps, CreateDeviceChoosesTheSettingsBranch)
{
    // The member field is null only for the case with no settings branch, where no Settings member
    // may appear.
    struct Case {
        const char* branches;
        bool tmlAfter;
        const char* member; // a member only the chosen settings adapter writes
        const char* debugTail;
    } cases[] = {
        {"settings { device { formats { language 2 } } }", false, "Units",
         "Found settings from device. Convert them for sending to QV"},
        {"tml { DeviceSettings { Language de } }", true, "LastModified",
         "Found tml-settings from device. Convert them for sending to QV"},
        {"settings { device { formats { language 2 } } } tml { DeviceSettings { Language de } }", false,
         "Units", "Found settings from device. Convert them for sending to QV"},
        {"", false, nullptr, "No settings from device. Getting full settings from QV."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branches);
        TestSupport::LogCapture caseLog;
        SettingsRun run;
        run.device = info(std::string("device { serial 42 model Ostrel } ") + c.branches);
        // NOT_FOUND is preset to check that creating the body leaves mResult as it was.
        run.data->mResult = Vivoda::RC_NOT_FOUND;
        Vivoda::CreateDevice step;
        EXPECT_EQ(step.run(run.data), Vivoda::RC_OK);
        EXPECT_EQ(run.data->mResult, Vivoda::RC_NOT_FOUND) << "the result code is left alone";
        EXPECT_EQ(run.data->mTmlFormat, c.tmlAfter);
        // The body must be valid JSON; parse throws otherwise.
        const auto body = nlohmann::json::parse(run.data->mRequestBody);
        EXPECT_EQ(body["Serial"], "42");
        EXPECT_TRUE(body.contains("Name") && body["Name"].is_null()) << "null members are included";
        if (c.member) {
            ASSERT_TRUE(body.contains("Settings")) << body.dump();
            EXPECT_TRUE(body["Settings"].contains(c.member)) << body.dump();
        } else {
            EXPECT_FALSE(body.contains("Settings")) << body.dump();
        }
        EXPECT_TRUE(lineEndsWith(caseLog, std::string("[ann] CreateDevice run ") + c.debugTail));
        EXPECT_TRUE(run.conn->calls.empty());
    }
}

TEST_F(RecordSteps, CreateNotFoundDeviceClearsTheErrorAndPostsOnce)
{
    Vivoda::CreateNotFoundDevice step;
    r.data->mRequestBody = R"({"Serial":"SYNC0001"})";
    // The preset 404 is cleared to 0 before the post. The body is posted verbatim, and the post's
    // code is returned.
    r.data->setHttpCode(urdl::http::make_error_code(404), "no device");
    r.conn->queue("postUserdevice", Vivoda::RC_CONFLICT);
    EXPECT_EQ(step.run(r.data), Vivoda::RC_CONFLICT);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_CONFLICT);
    EXPECT_EQ(r.data->getHttpCode().value(), 0);
    ASSERT_EQ(r.conn->ops(), std::vector<std::string>{"postUserdevice"});
    EXPECT_EQ(r.conn->calls[0].body, r.data->mRequestBody);

    // The same step object runs again only when the fetch still finds nothing.
    EXPECT_EQ(step.run(r.data), Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_NOT_FOUND);
    EXPECT_EQ(r.conn->calls.size(), 1u);
}

TEST_F(RecordSteps, ConvertAndUpdateFollowTheTmlFlag)
{
    r.data->mUserDeviceTree = info("Settings { Language de TimeFormat 0 }");
    r.data->mResult = Vivoda::RC_OK;
    // With mTmlFormat false, the record becomes settings.device and the language de becomes 2. No
    // tml branch is written.
    Vivoda::ConvertSettings convert;
    EXPECT_EQ(convert.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.device.get<std::string>("settings.device.formats.language"), "2");
    EXPECT_FALSE(r.device.get_child_optional("tml"));

    r.data->mTmlFormat = true;
    // With the flag set, the same step writes tml.DeviceSettings and keeps de as text.
    EXPECT_EQ(convert.run(r.data), Vivoda::RC_OK);
    EXPECT_EQ(r.device.get<std::string>("tml.DeviceSettings.Language"), "de");
    EXPECT_EQ(r.data->mResult, Vivoda::RC_OK);

    // UpdateSettings overwrites any earlier body. It uses the TML adapter because mTmlFormat is
    // still true.
    r.data->mRequestBody = "left by an earlier step";
    Vivoda::UpdateSettings update;
    EXPECT_EQ(update.run(r.data), Vivoda::RC_OK);
    const auto body = nlohmann::json::parse(r.data->mRequestBody);
    EXPECT_EQ(body["Settings"]["Language"], "de");
    EXPECT_TRUE(body["Settings"].contains("LastModified")) << "the TML adapter was used";
    EXPECT_FALSE(body["Settings"].contains("TimeZone")) << body.dump();
}

TEST_F(RecordSteps, SatelliteFileStep)
{
    Vivoda::GetSgeeFileContext context;
    r.data->mSgeeText = "request";
    // The request text goes out as the target. With no queued answer, the run ends in SERVER_ERROR
    // and mSgeeFile stays empty.
    context.run(r.data);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_SERVER_ERROR);
    EXPECT_EQ(r.data->mSgeeFile, "");
    ASSERT_EQ(r.conn->calls.size(), 1u);
    EXPECT_EQ(r.conn->calls[0].target, "request");

    Vivoda::GetSgeeFile step;
    // Built with an explicit length so the embedded NUL is kept; the bytes are stored unchanged.
    const std::string bytes("a\0b", 3);
    EXPECT_EQ(step.response(r.data, Vivoda::RC_OK, "", bytes), Vivoda::RC_OK);
    EXPECT_EQ(r.data->mSgeeFile, bytes);
    // A WAIT answer sets mResult but leaves the stored file as it was.
    EXPECT_EQ(step.response(r.data, Vivoda::RC_WAIT, "", "x"), Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->mResult, Vivoda::RC_WAIT);
    EXPECT_EQ(r.data->mSgeeFile, bytes);
}

} // namespace
