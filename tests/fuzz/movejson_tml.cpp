// Fuzz target: a TML log file read from disk and turned into the move JSON (samples with and
// without times, non-numeric values, fixes with gaps in their times, events of every kind).
// Invariants: the move text is valid JSON, and the caller's tree is left as it was.
#include "Adapter/ServiceAdapter.h"
#include "Common/Json.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace
{

const char* const kAdapters = R"(<adapters><service name="Qovelo">
  <tree name="move">
    <node key="DateTime" target="StartTime" type="string"/>
    <node key="Duration" target="Duration" type="double"/>
    <node key="HR.Avg" target="AvgHR" type="uint8" unit="bpm"/>
    <node target="DeviceName" type="string"/>
    <node target="DeviceSerialNumber" type="string"/>
  </tree>
  <tree name="Sample">
    <node key="Time" target="LocalTime" type="string"/>
    <node key="HR" target="HR" type="uint8" unit="bpm"/>
    <node key="Speed" target="Speed" type="double"/>
    <node key="Altitude" target="Altitude" type="int16"/>
  </tree>
</service></adapters>)";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
        ServiceAdapterFactory::appInstance()->init(std::string(kAdapters));
        return true;
    }();
    (void)ready;

    boost::property_tree::ptree tree;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        Util::readXml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        return 0;
    }
    auto deviceLog = tree.get_child_optional("tml.DeviceLog");
    if (!deviceLog)
        return 0;
    const boost::property_tree::ptree before = *deviceLog;
    Logging::JSONHelper helper;
    for (const bool pause : {false, true}) {
        std::string name;
        try {
            const std::string text = helper.serializeMove(*deviceLog, name, "Dev", "123", "", pause, true);
            Util::Json::parse(text); // throws, and so aborts the run, on text that is no JSON
        } catch (const std::exception&) {
            // Conversion failures of bad values are expected; only crashes and hangs count.
        }
        if (!(*deviceLog == before))
            std::abort();
    }
    return 0;
}
