// The outcome of one device-service operation as the sync library reports it to a host: a
// result code and a transfer step, each with a fixed name, and the pair with a message, which
// formats itself as one log line. Plain values; any thread.
#pragma once

#include <map>
#include <string>

namespace Vermila::MobileService
{

enum SyncResultCode : int {
    SYNC_RESULT_OK = 200,
    SYNC_RESULT_NOT_AUTHORIZED = 401,
    SYNC_RESULT_ERROR = 500,
    SYNC_RESULT_DEVICE_LOST = 408,
    SYNC_RESULT_DEVICE_NOT_CONNECTED = 404,
    SYNC_RESULT_SERVICE_NOT_AVAILABLE = 503,
    SYNC_RESULT_MISSING_CREDENTIALS = 403,
};

enum TransferSteps : int {
    TRANSFER_STEP_LOAD_LATEST_MOVE = 0,
    TRANSFER_STEP_QV_LATEST_MOVE_SYNC = 1,
    TRANSFER_STEP_LOAD_MOVES = 2,
    TRANSFER_STEP_QV_MOVES_SYNC = 3,
    TRANSFER_STEP_LOAD_SETTINGS = 4,
    TRANSFER_STEP_QV_SETTINGS_SYNC = 5,
    TRANSFER_STEP_SAVE_SETTINGS = 6,
    TRANSFER_STEP_NOT_STARTED = 7,
    TRANSFER_STEP_EXCEPTION = 8,
    TRANSFER_SETUP_CREDENTIALS = 9,
    TRANSFER_LOGS = 10,
    TRANSFER_TIMELINE = 11,
};

// The seven codes and their names.
class SyncResultCodeMap : public std::map<SyncResultCode, const char*>
{
  public:
    SyncResultCodeMap();
};

// The twelve steps and their names.
class TransferStepMap : public std::map<TransferSteps, const char*>
{
  public:
    TransferStepMap();
};

// The name of a code; a code without a name throws std::out_of_range.
class SyncResultCodeString
{
  public:
    explicit SyncResultCodeString(const SyncResultCode& code);
    const std::string& str() const { return mText; }
    operator const std::string&() const { return mText; }

  private:
    std::string mText;
};

// The name of a step; a step without a name throws std::out_of_range.
class TransferStepString
{
  public:
    explicit TransferStepString(const TransferSteps& step);
    const std::string& str() const { return mText; }
    operator const std::string&() const { return mText; }

  private:
    std::string mText;
};

struct SyncOperationResult {
    SyncOperationResult() = default;
    SyncOperationResult(TransferSteps s, SyncResultCode r, std::string m = {})
        : step(s), result(r), message(std::move(m))
    {
    }
    SyncOperationResult(const SyncOperationResult&) = default;
    SyncOperationResult& operator=(const SyncOperationResult&) = default;

    // "[" step name "] " " returned " code [" : " message]: two blanks between the bracket and
    // "returned". An unknown step gives "Invalid transfer step code: " and the lookup's text in
    // place of the name and its "] ".
    std::string resultString() const;

    TransferSteps step = TRANSFER_STEP_NOT_STARTED;
    SyncResultCode result = SYNC_RESULT_OK;
    std::string message;
};

} // namespace Vermila::MobileService
