// The engine's step texts and the mobile-service result types.
#include "SyncService/MobileService.h"
#include "SyncService/SyncService.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{

using namespace Vermila::MobileService;

// The same integer is cast to both step enums, so each row checks the two text functions together;
// -1 and 5 fall outside the named steps, and both functions give their UNKNOWN text for them.
TEST(SyncServiceTexts, TransferAndRecoverySteps)
{
    struct Case {
        int value;
        const char* transfer;
        const char* recovery;
    };
    const Case cases[] = {
        {-1, "TRANSFER_STEP_UNKNOWN", "RECOVERY_STEP_UNKNOWN"},
        {0, "TRANSFER_STEP_LOAD_DEVICE", "RECOVERY_STEP_INVALID"},
        {1, "TRANSFER_STEP_SYNC_SETTINGS", "RECOVERY_STEP_RESET"},
        {2, "TRANSFER_STEP_MOVES", "RECOVERY_STEP_FORCED_FIRMWARE"},
        {3, "TRANSFER_STEP_SGEE_UPDATE", "RECOVERY_STEP_FORCED_FIRMWARE_NO_RESTORE"},
        {4, "TRANSFER_STEP_TIMELINE", "RECOVERY_STEP_CONTACT_CENTER"},
        {5, "TRANSFER_STEP_UNKNOWN", "RECOVERY_STEP_UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The leading :: picks the global TransferSteps enum, which the engine's text function
        // takes, not the Vermila::MobileService one used in the next test.
        const auto transfer = static_cast<::TransferSteps>(c.value);
        const auto recovery = static_cast<RecoverySteps>(c.value);
        // Streaming the value names the failing row in the test output.
        EXPECT_EQ(Vermila::SyncService::transferStepToStr(transfer), c.transfer) << c.value;
        EXPECT_EQ(Vermila::SyncService::recoveryStepToStr(recovery), c.recovery) << c.value;
    }
}

TEST(MobileServiceTypes, NamesAndLookupFailures)
{
    EXPECT_EQ(SyncResultCodeString(SYNC_RESULT_MISSING_CREDENTIALS).str(), "SYNC_RESULT_MISSING_CREDENTIALS");
    EXPECT_EQ(SyncResultCodeString(SYNC_RESULT_DEVICE_LOST).str(), "SYNC_RESULT_DEVICE_LOST");
    // A code with no entry in the lookup throws std::out_of_range rather than returning a fallback
    // text.
    EXPECT_THROW(SyncResultCodeString(static_cast<Vermila::MobileService::SyncResultCode>(402)),
                 std::out_of_range);
    EXPECT_EQ(TransferStepString(TRANSFER_LOGS).str(), "TRANSFER_LOGS");
    EXPECT_THROW(TransferStepString(static_cast<Vermila::MobileService::TransferSteps>(12)),
                 std::out_of_range);
    // The map sizes pin down how many result codes and transfer steps have names, so adding or
    // removing one must change these counts.
    EXPECT_EQ(SyncResultCodeMap().size(), 7u);
    EXPECT_EQ(TransferStepMap().size(), 12u);
}

TEST(MobileServiceTypes, ResultString)
{
    // Without a message, the text is the bracketed step name, two spaces, "returned" and the
    // numeric code, which is 503 for SYNC_RESULT_SERVICE_NOT_AVAILABLE.
    SyncOperationResult timeline(TRANSFER_TIMELINE, SYNC_RESULT_SERVICE_NOT_AVAILABLE);
    EXPECT_EQ(timeline.resultString(), "[TRANSFER_TIMELINE]  returned 503");

    // A message is appended after " : ", and SYNC_RESULT_OK prints as 200.
    SyncOperationResult moves(TRANSFER_STEP_LOAD_MOVES, SYNC_RESULT_OK, "m");
    EXPECT_EQ(moves.resultString(), "[TRANSFER_STEP_LOAD_MOVES]  returned 200 : m");

    // Step 12 makes TransferStepString throw, yet resultString still returns a text; only its
    // prefix and tail are fixed, and the "] " that a known step's "]  returned" holds must not
    // appear.
    SyncOperationResult unknown(static_cast<Vermila::MobileService::TransferSteps>(12), SYNC_RESULT_OK, "m");
    const std::string text = unknown.resultString();
    EXPECT_EQ(text.rfind("[Invalid transfer step code: ", 0), 0u) << text;
    EXPECT_NE(text.find(" returned 200 : m"), std::string::npos) << text;
    EXPECT_EQ(text.find("] "), std::string::npos) << text;

    // The copy's text matches the source's, so assigning into a default-constructed result must
    // carry over the step, the code and the message.
    SyncOperationResult copy;
    copy = moves;
    EXPECT_EQ(copy.resultString(), moves.resultString());
}

// A host that implements only the pure callbacks links: deviceRecoveryStep has a default.
class MinimalClient : public ISyncClient
{
  public:
    std::string getAppName() override { return {}; }
    std::string getAppVersion() override { return {}; }
    bool getUser(std::string&, std::string&, const std::string&) override { return false; }
    void startFirmwareUpdateNow(const std::string&, const std::string&) override {}
    void deviceConnectingSoon(const std::string&) override {}
    void deviceConnected(const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&) override
    {
    }
    void deviceDisconnected(const std::string&) override {}
    void firmwareUpdateProgress(int) override {}
    void firmwareUpdateFinished(int) override {}
    void transferStepProgress(int) override {}
    void transferStepCompleted(::TransferSteps, Vermila::SyncResultCode, int) override {}
    void pendingMoveSendingProgress() override {}
    void pendingMoveSendingFinished(Vermila::SyncResultCode, int) override {}
    void notifySettingsChangedInServer() override {}
};

// Called through the base reference, the default deviceRecoveryStep runs; the test passes as long
// as that call returns.
TEST(SyncServiceTexts, ClientDefaultRecoveryStepDoesNothing)
{
    MinimalClient client;
    ISyncClient& base = client;
    base.deviceRecoveryStep("serial", FORCED_FIRMWARE);
}

} // namespace
