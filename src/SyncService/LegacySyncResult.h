// The small value types of the step-wise device sync: the states of a run, the result of one
// step, the entries of a run's record, the outcome of a run and the progress reports.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Device/DeviceResult.h"
#include "REST/WebService.h"

namespace Vermila
{

// The states of one LegacySync run, in the only order a run may take them.
enum SyncState : std::int32_t {
    SYNC_WAITING = 0,
    SYNC_START = 1,
    SYNC_ENABLE_IM_SYNC = 2,
    SYNC_LOAD_DEVICE_STATE = 3,
    SYNC_SETTINGS = 4,
    SYNC_WAYPOINTS = 5,
    SYNC_SAVE_DEVICE_STATE = 6,
    SYNC_FINISH_SETTINGS = 7,
    SYNC_UNSYNCED_MOVES = 8,
    SYNC_TIMELINE = 9,
    SYNC_DISABLE_IM_SYNC = 10,
    SYNC_FINISH = 11,
};

// The phase a progress report is about.
enum SyncProgressState : std::int32_t {
    SETTINGS = 0,
    MOVES = 1,
    COMPLETE = 2,
};

// The state's name; empty for a value outside the enumeration.
std::string syncStateText(SyncState state);
std::ostream& operator<<(std::ostream& out, SyncState state);
std::string syncProgressStateText(SyncProgressState state);
std::ostream& operator<<(std::ostream& out, SyncProgressState state);

// The name of a device result as sync messages write it: the constant's name for 0 to -7,
// empty for every other value (PROTOCOL_ERROR, PORT_ERROR and NOT_DONE included).
std::string deviceResultText(DeviceResult result);
// Writes deviceResultText(value) when streamed.
struct DeviceResultName {
    DeviceResult value;
};
std::ostream& operator<<(std::ostream& out, DeviceResultName result);

// A progress report's extra values ("SyncedMoves", "TotalMoves", "ErrorMessage").
using SyncProgressValue = std::variant<int, std::string>;
using SyncProgressMap = std::map<std::string, SyncProgressValue>;
// Phase, percentage 0..100, and a map that lives only for the call (may be null).
using SyncProgressCallback = std::function<void(SyncProgressState, unsigned, const SyncProgressMap*)>;

namespace SyncStep
{

// The result of one sync step: 200 and an empty message on success.
struct Result {
    Vivoda::ServiceCode code = Vivoda::ServiceOk;
    std::string message;

    Result() = default;
    Result(Vivoda::ServiceCode c, std::string m) : code(c), message(std::move(m)) {}
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;
    // A moved-from result keeps its code and has an empty message.
    Result(Result&& other) noexcept : code(other.code), message(std::move(other.message))
    {
        other.message.clear();
    }
    Result& operator=(Result&& other) noexcept
    {
        code = other.code;
        message = std::move(other.message);
        other.message.clear();
        return *this;
    }
};

} // namespace SyncStep

// One entry of a run's record.
struct StateCode {
    SyncState state;
    Vivoda::ServiceCode code;
    StateCode(SyncState s, Vivoda::ServiceCode c) : state(s), code(c) {}
    bool operator==(const StateCode&) const = default;
};

// What a run returns: the record (shared, read-only; copies share one list) and the message of
// the last recorded result.
struct SyncDeviceResult {
    std::shared_ptr<const std::vector<StateCode>> states;
    std::string message;
    SyncDeviceResult(std::vector<StateCode> list, std::string text)
        : states(std::make_shared<const std::vector<StateCode>>(std::move(list))), message(std::move(text))
    {
    }
};

// "STATE:code" for every entry, separated by blanks (the engine's failure lines).
std::string statesText(const std::vector<StateCode>& states);

} // namespace Vermila
