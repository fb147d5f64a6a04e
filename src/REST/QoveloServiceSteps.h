// Helpers shared by the step sources of the settings activities (not installed).
#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "REST/QoveloServiceSettings.h"

namespace Vivoda
{
namespace steps
{

// The data as a QSContextData; std::logic_error "context != 0" for any other data.
QSContextData& context(const DataPtr& data);
// TRACE "[user] ID function", with a trailing blank when `blank`.
void trace(const DataPtr& data, const std::string& id, const char* function, bool blank);
// The caller's tree; std::logic_error when the job set none.
boost::property_tree::ptree& deviceTree(QSContextData& context);
// Result 400 and VivodaException HTTP 400 "Invalid Serial Number" for an invalid serial.
void checkSerial(StateMachine::ActivityContextData& data, const std::string& serial);
const char* settingsAdapterName(bool tmlFormat);
// A device rule {id, name, type, activityid, binarydata} from a service rule. "Type" defaults
// to `defaultType`, "ActivityID" outside 0..255 to 1. A custom-mode rule keeps a signed
// "RuleID" and needs "Binary" (ptree_bad_path without it); a user-device rule reads "RuleID" as
// unsigned (0 when unreadable) and takes a missing "Binary" as empty.
boost::property_tree::ptree deviceRule(const boost::property_tree::ptree& answer, const char* defaultType,
                                       bool customModeRule);

} // namespace steps
} // namespace Vivoda
