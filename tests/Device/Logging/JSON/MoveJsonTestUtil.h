// Shared pieces of the move JSON tests: a fixture adapter set, and the decoding of compressed
// members by the system's own base64 and gzip tools.
#pragma once

#include "Adapter/ServiceAdapter.h"
#include "Common/Json.h"
#include "tests/TestSupport.h"

#include <string>

namespace MoveJsonTest
{

// The "move" and "Sample" adapters the tests convert with: the sample's absolute "Time" text
// becomes "LocalTime", so a sample that holds only its time has one member.
inline const char* const kAdapters = R"(<adapters>
  <service name="Qovelo">
    <tree name="move">
      <node key="DateTime" target="StartTime" type="string"/>
      <node key="Duration" target="Duration" type="double"/>
      <node key="Activity" target="Activity" type="string"/>
      <node target="DeviceName" type="string"/>
      <node target="DeviceSerialNumber" type="string"/>
    </tree>
    <tree name="Sample">
      <node key="Time" target="LocalTime" type="string"/>
      <node key="HR" target="HR" type="uint8"/>
      <node key="Speed" target="Speed" type="double"/>
    </tree>
  </service>
</adapters>)";

inline void loadAdapters()
{
    ServiceAdapterFactory::appInstance()->init(std::string(kAdapters));
}

inline TreeAdapter* sampleAdapter()
{
    return ServiceAdapterFactory::appInstance()->getAdapter("Qovelo")->getAdapter("Sample");
}

// The text behind a compressed member, through `base64 -d | gzip -dc`; "<no tools>" without them.
inline std::string decompress(const std::string& encoded)
{
    if (!TestSupport::haveTool("base64") || !TestSupport::haveTool("gzip"))
        return "<no tools>";
    return TestSupport::runCommand("printf '%s' '" + encoded + "' | base64 -d | gzip -dc");
}

inline Util::Json::Value decompressArray(const Util::Json::Value& member, const char* key)
{
    return Util::Json::parse(decompress(Util::Json::getStr(member.at(key))));
}

} // namespace MoveJsonTest
