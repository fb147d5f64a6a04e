// The small value types of the engine's interface: step texts, the client's default callback,
// the mobile-service result types and the engine factory.
#include "SyncService/MobileService.h"
#include "SyncService/SyncService.h"
#include "SyncService/SyncServiceImplementation.h"

#include <sstream>
#include <stdexcept>

// The default recovery-step callback does nothing, so a client that ignores recovery need not
// override it.
void ISyncClient::deviceRecoveryStep(const std::string&, RecoverySteps) {}

namespace Vermila
{

SyncService* SyncService::create(const boost::filesystem::path& dataDirectory,
                                 const boost::filesystem::path& configDirectory,
                                 const boost::filesystem::path& tmpDirectory)
{
    // Both overloads return a raw pointer from new, and the caller owns the engine it points to.
    return new SyncServiceImplementation(dataDirectory, configDirectory, tmpDirectory);
}

SyncService* SyncService::create(const std::string& dataDirectory, const std::string& configDirectory,
                                 const std::string& tmpDirectory)
{
    return new SyncServiceImplementation(dataDirectory, configDirectory, tmpDirectory);
}

std::string SyncService::transferStepToStr(const TransferSteps& step)
{
    const char* name = "UNKNOWN";
    // Switching on the int value lets any value outside the named cases fall to default. For
    // example, MOVES gives "TRANSFER_STEP_MOVES", while an unlisted value gives
    // "TRANSFER_STEP_UNKNOWN".
    switch (static_cast<int>(step)) {
    case LOAD_DEVICE:
        name = "LOAD_DEVICE";
        break;
    case SYNC_SETTINGS:
        name = "SYNC_SETTINGS";
        break;
    case MOVES:
        name = "MOVES";
        break;
    case SGEE_UPDATE:
        name = "SGEE_UPDATE";
        break;
    case TIMELINE:
        name = "TIMELINE";
        break;
    default:
        break;
    }
    return std::string("TRANSFER_STEP_") + name;
}

std::string SyncService::recoveryStepToStr(const RecoverySteps& step)
{
    const char* name = "UNKNOWN";
    // Works the same way as the transfer-step switch: RESET gives "RECOVERY_STEP_RESET", and any
    // other value gives "RECOVERY_STEP_UNKNOWN".
    switch (static_cast<int>(step)) {
    case INVALID:
        name = "INVALID";
        break;
    case RESET:
        name = "RESET";
        break;
    case FORCED_FIRMWARE:
        name = "FORCED_FIRMWARE";
        break;
    case FORCED_FIRMWARE_NO_RESTORE:
        name = "FORCED_FIRMWARE_NO_RESTORE";
        break;
    case CONTACT_CENTER:
        name = "CONTACT_CENTER";
        break;
    default:
        break;
    }
    return std::string("RECOVERY_STEP_") + name;
}

namespace MobileService
{

SyncResultCodeMap::SyncResultCodeMap()
{
    // Each text is the code's own identifier. A code not added here makes at() throw
    // std::out_of_range in SyncResultCodeString.
    emplace(SYNC_RESULT_OK, "SYNC_RESULT_OK");
    emplace(SYNC_RESULT_NOT_AUTHORIZED, "SYNC_RESULT_NOT_AUTHORIZED");
    emplace(SYNC_RESULT_ERROR, "SYNC_RESULT_ERROR");
    emplace(SYNC_RESULT_DEVICE_LOST, "SYNC_RESULT_DEVICE_LOST");
    emplace(SYNC_RESULT_DEVICE_NOT_CONNECTED, "SYNC_RESULT_DEVICE_NOT_CONNECTED");
    emplace(SYNC_RESULT_SERVICE_NOT_AVAILABLE, "SYNC_RESULT_SERVICE_NOT_AVAILABLE");
    emplace(SYNC_RESULT_MISSING_CREDENTIALS, "SYNC_RESULT_MISSING_CREDENTIALS");
}

TransferStepMap::TransferStepMap()
{
    // The table holds exactly these twelve steps. Any other step makes TransferStepString throw
    // std::out_of_range.
    emplace(TRANSFER_STEP_LOAD_LATEST_MOVE, "TRANSFER_STEP_LOAD_LATEST_MOVE");
    emplace(TRANSFER_STEP_QV_LATEST_MOVE_SYNC, "TRANSFER_STEP_QV_LATEST_MOVE_SYNC");
    emplace(TRANSFER_STEP_LOAD_MOVES, "TRANSFER_STEP_LOAD_MOVES");
    emplace(TRANSFER_STEP_QV_MOVES_SYNC, "TRANSFER_STEP_QV_MOVES_SYNC");
    emplace(TRANSFER_STEP_LOAD_SETTINGS, "TRANSFER_STEP_LOAD_SETTINGS");
    emplace(TRANSFER_STEP_QV_SETTINGS_SYNC, "TRANSFER_STEP_QV_SETTINGS_SYNC");
    emplace(TRANSFER_STEP_SAVE_SETTINGS, "TRANSFER_STEP_SAVE_SETTINGS");
    emplace(TRANSFER_STEP_NOT_STARTED, "TRANSFER_STEP_NOT_STARTED");
    emplace(TRANSFER_STEP_EXCEPTION, "TRANSFER_STEP_EXCEPTION");
    emplace(TRANSFER_SETUP_CREDENTIALS, "TRANSFER_SETUP_CREDENTIALS");
    emplace(TRANSFER_LOGS, "TRANSFER_LOGS");
    emplace(TRANSFER_TIMELINE, "TRANSFER_TIMELINE");
}

// Each lookup builds its table anew: the tables are a handful of entries and this keeps the
// types free of process-wide state.
SyncResultCodeString::SyncResultCodeString(const SyncResultCode& code) : mText(SyncResultCodeMap().at(code))
{
}

TransferStepString::TransferStepString(const TransferSteps& step) : mText(TransferStepMap().at(step)) {}

std::string SyncOperationResult::resultString() const
{
    // For a step TRANSFER_LOGS, a result whose value is 2 and the message "x", this builds
    // "[TRANSFER_LOGS]  returned 2 : x". The two spaces come from "] " followed by " returned".
    std::ostringstream out;
    out << "[";
    try {
        out << TransferStepString(step).str() << "] ";
    } catch (const std::out_of_range& e) {
        // An unknown step does not escape as an exception: its text goes into the string, and the
        // closing bracket is not written.
        out << "Invalid transfer step code: " << e.what();
    }
    // The result is printed as its integer value, not as its name.
    out << " returned " << static_cast<int>(result);
    if (!message.empty())
        out << " : " << message;
    return out.str();
}

} // namespace MobileService

} // namespace Vermila
