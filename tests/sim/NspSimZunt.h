// The simulated device as a Zunt watch: its TML state (settings stream, status keys, log book,
// timeline) answered through the path and settings commands of NspSimFiles, with the path
// descriptors (18/2) that describe it. Moves live in the watch's persistent memory
// (NspSimWatch::setPMem), at the ranges that the log book names.
//
// Paths described (values as TML text):
//   tml.DeviceSettings.{Name, Volume, Customizations.Enabled, Rules.Id (repeated),
//     Time.TimeISO8601, Status.IsQvSynced, Status.Timestamp}
//   tml.Navigation.PointsOfInterest.Status.{IsQvSynced, Timestamp}
//   tml.DeviceLogBook.Summary.{Count, UnsyncedQvLogCount}, ...Summary.Entries+Entry{Time,
//     IsQvSynced, MemArea.{StartAddress1, EndAddress1, StartAddress2, EndAddress2}}
//   tml.TimelinePart.Samples+Sample{TimeISO8601, Hr}
// Queries answered (18/0): "<tml.DeviceSettings.Status/>", "<tml.DeviceSettings.Status.IsQvSynced/>",
// "<tml.Navigation.PointsOfInterest.Status/>", "<tml.Navigation.PointsOfInterest.Status.IsQvSynced/>",
// "<tml.DeviceLogBook/>", "<tml.DeviceLogBook.Summary.UnsyncedQvLogCount/>", "<tml.TimelinePart/>".
// Path writes (18/1) are kept by NspSimFiles; decodePathWrite turns one back into TML text.
//
// Threading: install before the host talks to the device, or between exchanges.
#pragma once

#include "tests/sim/NspSimDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Sim
{

struct SimLogBookEntry {
    std::string time;
    // Empty: the element is left out.
    std::string isQvSynced = "false";
    // Each -1: left out.
    int start1 = -1, end1 = -1, start2 = -1, end2 = -1;
};

struct SimTimelineSample {
    std::string time; // empty: the element is left out
    int hr = 60;
};

struct SimZuntState {
    std::string name = "SimZunt";
    int volume = 3;
    bool customizations = false;
    std::string settingsSynced = "false";
    std::string settingsTimestamp = "2016-05-01T08:00:00";
    std::string poisSynced = "true";
    std::string poisTimestamp = "2016-04-01T08:00:00";
    std::vector<SimLogBookEntry> logBook;
    // -1: the count of entries whose isQvSynced is not "true".
    int unsyncedCount = -1;
    std::vector<SimTimelineSample> timeline;
};

// The descriptors and the answers of `state`; replaces what an earlier call installed.
void installZuntWatch(NspSimDevice& device, const SimZuntState& state);
// The watch's TML of the state ("<tml>...</tml>"), as the answers carry it.
std::string zuntSettingsXml(const SimZuntState& state);
std::string zuntLogBookXml(const SimZuntState& state);
// Log-book entries from text: one a line, "TIME SYNCED START1 END1 [START2 END2]" (SYNCED
// "true", "false" or "-" for none); blank lines and lines starting with '#' are skipped.
// Throws std::invalid_argument on any other line.
std::vector<SimLogBookEntry> parseZuntMoves(const std::string& text);
// TML text encoded with the watch's descriptors (a TBEM message without descriptor chunks).
SimBytes encodeZuntTml(const std::string& tml);
// A path write (or settings save) as TML text on one line, decoded with the watch's descriptors.
std::string decodeZuntBlob(const SimBytes& blob);

} // namespace Sim
