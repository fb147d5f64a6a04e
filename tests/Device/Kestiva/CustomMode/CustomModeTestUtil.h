// A watch without a port for the custom-mode tests: its options come from an XML text, its
// model and firmware version are set directly.
#pragma once

#include "Device/NspEndDevice.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace CustomModeTest
{

inline boost::property_tree::ptree parseXml(const std::string& xml)
{
    std::istringstream in(xml);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
}

class FakeWatch : public NspEndDevice
{
  public:
    // `options` is the inside of an <options> element, e.g. "<legacy><no_swimming/></legacy>".
    explicit FakeWatch(const std::string& options = "", const std::string& model = "Ostrel",
                       NspVersion version = NspVersion(1, 0, 0))
    {
        setOptions(options);
        setModel(model);
        mDeviceInfo.swVersion = version;
    }
    void setOptions(const std::string& options)
    {
        setOptionBlock(parseXml("<options>" + options + "</options>").get_child("options"));
    }
    void setVersion(NspVersion version) { mDeviceInfo.swVersion = version; }
    std::string getClassName() override { return "FakeWatch"; }
    std::string getDeviceFamily() override { return "Fake"; }
};

// The eight options that shape the setting record.
inline const char* kAllSettingOptions = "<custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/>"
                                        "<autoscrolling/><autostart/><autopause/><displaymode/>"
                                        "<navigationselection/></custommodeconfig>";

inline std::vector<std::uint8_t> bytes(const std::uint8_t* data, std::uint32_t n)
{
    return std::vector<std::uint8_t>(data, data + n);
}

} // namespace CustomModeTest
