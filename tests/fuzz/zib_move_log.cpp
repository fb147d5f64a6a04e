// The move-log file ("--movelog"): any bytes as the XML file, read as the front end reads it,
// reshaped into the upload's "logs.Log" node and turned into the move JSON the upload sends.
// Invariants: what serialises is valid JSON; a bad file is an exception, never a crash or a hang.
#include "zib/MoveLog.h"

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

    boost::property_tree::ptree document;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        Util::readXml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        return 0;
    }
    boost::property_tree::ptree upload;
    upload.put("device.model", "FuzzModel");
    upload.put("device.serial", "FZ0001");
    upload.put_child("logs.Log", moveLogNode(document));
    std::string name;
    std::string text;
    try {
        text = Logging::JSONHelper().serializeMove(upload.get_child("logs.Log"), name, "FuzzModel", "FZ0001",
                                                   "", false, false);
    } catch (const std::exception&) {
        return 0; // conversion failures of bad values are expected
    }
    try {
        Util::Json::parse(text);
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
