// The TML paths of the Zunt watch and the three element texts every path request is built from.
//
// A path is a dotted element path below the root element "tml"; a request names it whole, dots
// included, as one element name:
//   read   "<" + path + "/>"                              (completeElement)
//   write  "<" + path + ">" + value + "</" + path + ">"   (startingElement, closingElement)
// The value of a write is XML-escaped by the caller (xmlEscaped) so that text from outside can
// never open or close an element of its own.
//
// The constants are built during static initialisation in the order below (a path built from
// another follows it) and are read-only afterwards.
#pragma once

#include "Common/XmlEscape.h"

#include <string>

namespace Zunt
{

extern const std::string kDeviceSettingsKey;          // tml.DeviceSettings
extern const std::string kCustomizationsKey;          // tml.DeviceSettings.Customizations
extern const std::string kSettingsStatusKey;          // tml.DeviceSettings.Status
extern const std::string kIsQvSyncedKey;              // ...Status.IsQvSynced
extern const std::string kQvSyncTimestampKey;         // ...Status.Timestamp
extern const std::string kPoisQvSyncedKey;            // tml.Navigation.PointsOfInterest.Status.IsQvSynced
extern const std::string kPoisSyncStatusKey;          // tml.Navigation.PointsOfInterest.Status
extern const std::string kPoisSyncTimestampKey;       // ...Status.Timestamp
extern const std::string kLogBookKey;                 // tml.DeviceLogBook
extern const std::string kLogBookSummaryKey;          // tml.DeviceLogBook.Summary
extern const std::string kLogBookEntriesKey;          // ...Summary.Entries
extern const std::string kUnSyncedLogCountKey;        // ...Summary.UnsyncedQvLogCount
extern const std::string kLogBookEntriesEntryKey;     // ...Summary.Entries.Entry
extern const std::string kLogBookEntriesEntryTimeKey; // ...Entry.Time
extern const std::string kLogBookEntriesEntryIsQvSyncedKey; // ...Entry.IsQvSynced
extern const std::string kTimelinePartKey;                  // tml.TimelinePart
extern const std::string kTimelineSamplesKey;               // tml.TimelinePart.Samples
extern const std::string kQvUserNameKey;                    // ...Personal.QoveloCredentials.UserName
extern const std::string kQvUserKeyKey;                     // ...Personal.QoveloCredentials.UserKey
extern const std::string kWayPointsKey;                     // tml.WayPoints

// Paths that single operations use.
extern const std::string kTimeKey;            // tml.DeviceSettings.Time.TimeISO8601
extern const std::string kBinaryDataAreasKey; // tml.BinaryDataAreas
extern const std::string kPlansKey;           // tml.Plans
extern const std::string kLogBookQuery;       // <tml.DeviceLogBook/>
// "tml.DeviceSettings.Rules", built on first use.
const std::string& deviceSettingsRulesKey();

std::string startingElement(const std::string& path);
std::string closingElement(const std::string& path);
std::string completeElement(const std::string& path);
std::string boolString(bool value);
using ::Util::xmlEscaped;

} // namespace Zunt
