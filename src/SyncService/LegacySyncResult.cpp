/*
 * Turns the sync value types into the texts that logs and failure lines print: a run state, a
 * progress phase, a device result, and a whole run record as one line. Each name function returns
 * an empty string for a value it does not know, and each stream operator writes only that text.
 */
#include "SyncService/LegacySyncResult.h"

#include <array>
#include <ostream>
#include <sstream>

namespace Vermila
{

std::string syncStateText(SyncState state)
{
    // Listed in enum order, so a state's value is its index: twelve names for SYNC_WAITING (0) to
    // SYNC_FINISH (11).
    static constexpr std::array<const char*, 12> kNames = {
        "SYNC_WAITING",        "SYNC_START",     "SYNC_ENABLE_IM_SYNC",    "SYNC_LOAD_DEVICE_STATE",
        "SYNC_SETTINGS",       "SYNC_WAYPOINTS", "SYNC_SAVE_DEVICE_STATE", "SYNC_FINISH_SETTINGS",
        "SYNC_UNSYNCED_MOVES", "SYNC_TIMELINE",  "SYNC_DISABLE_IM_SYNC",   "SYNC_FINISH"};
    // Widened to a signed 64-bit value so that a negative state fails the lower bound instead of
    // wrapping to a huge index.
    const auto index = static_cast<std::int64_t>(state);
    if (index < 0 || index >= static_cast<std::int64_t>(kNames.size()))
        return {};
    return kNames[static_cast<std::size_t>(index)];
}

std::ostream& operator<<(std::ostream& out, SyncState state)
{
    return out << syncStateText(state);
}

std::string syncProgressStateText(SyncProgressState state)
{
    switch (state) {
    case SETTINGS:
        return "SETTINGS";
    case MOVES:
        return "MOVES";
    case COMPLETE:
        return "COMPLETE";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, SyncProgressState state)
{
    return out << syncProgressStateText(state);
}

std::string deviceResultText(DeviceResult result)
{
    // Switches on the raw number, so any value without a case here, named constant or not, reaches
    // the default and gives an empty string.
    switch (static_cast<std::int32_t>(result)) {
    case 0:
        return "DEVICE_RESULT_OK";
    case -1:
        return "DEVICE_RESULT_NOT_SUPPORTED";
    case -2:
        return "DEVICE_RESULT_ERROR_INVALID_LOGIN";
    case -3:
        return "DEVICE_RESULT_ERROR_TIMEOUT";
    case -4:
        return "DEVICE_RESULT_ERROR";
    case -5:
        return "DEVICE_RESULT_DEVICE_LOST";
    case -6:
        return "DEVICE_RESULT_NOT_IMPLEMENTED";
    case -7:
        return "DEVICE_RESULT_NOT_VALID_DATA";
    default:
        return {};
    }
}

std::ostream& operator<<(std::ostream& out, DeviceResultName result)
{
    return out << deviceResultText(result.value);
}

std::string statesText(const std::vector<StateCode>& states)
{
    std::ostringstream out;
    // The blank goes only between entries: an empty record gives an empty string, and {SYNC_START,
    // 200}, {SYNC_FINISH, 200} give "SYNC_START:200 SYNC_FINISH:200".
    bool first = true;
    for (const StateCode& entry : states) {
        if (!first)
            out << ' ';
        first = false;
        out << syncStateText(entry.state) << ':' << static_cast<std::int32_t>(entry.code);
    }
    return out.str();
}

} // namespace Vermila
