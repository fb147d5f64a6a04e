// Stored device logs read back by the log library: any bytes as the file of an index entry, in
// its binary ("PMEM" slice: u16-length-prefixed exercise records), TML or raw XML form, loaded as
// a document (LogLibrary::loadLog by device and time) and in log form (by file name). Byte 0
// chooses the form; the rest is the file. A bad file is "not loaded", never a crash or a hang.
#include "Storage/LogLibrary.h"
#include "tests/fuzz/StorageFuzz.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <fstream>
#include <string>

namespace
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// The exercise parser's schema as the log options of the model "FuzzModel".
const char* const kDevices = R"(<?xml version="1.0" encoding="utf-8"?>
<devices><device model="FuzzModel"><host><match><device>FuzzModel</device></match></host><options>
<log type="PMEM" version="3.0"><training>
 <periodic>
  <sample><id>1</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>
  <sample><id>2</id><name>HR</name><type>uint8</type><value><unit>bpm</unit><ignoreif>255</ignoreif><savemax>Max.HR</savemax></value></sample>
  <sample><id>3</id><name>Speed</name><type>uint16</type><value><unit>cm/s</unit><limit><max>5000</max></limit></value></sample>
  <sample><id>4</id><name>Altitude</name><type>int16</type><value><unit>meter</unit></value></sample>
  <sample><id>5</id><name>RuleOutput1</name><type>uint16</type><value><unit>none</unit></value></sample>
 </periodic>
 <episodic>
  <sample><id>32</id><name>Shot</name><location>
   <latitude><type>int32</type><value><scale>0.0000001</scale><unit>degrees</unit></value></latitude>
   <longitude><type>int32</type><value><scale>0.0000001</scale><unit>degrees</unit></value></longitude>
  </location></sample>
 </episodic>
</training>
<distancesources><source><id>0</id><name>Bikepod</name></source><source><id>2</id><name>Gps</name></source></distancesources>
</log></options></device></devices>
)";

struct Form {
    const char* file;
    const char* logTime;
};
const Form kForms[] = {{"stored.bin", "2016-01-01T10:00:00"},
                       {"stored-0.tml", "2016-01-01T11:00:00"},
                       {"stored.xml", "2016-01-01T12:00:00"}};

ptree deviceInfo()
{
    ptree info;
    info.put("serial", "FZ0001");
    info.put("name", "Fuzz");
    info.put("model", "FuzzModel");
    info.put("version.software", "1.2.3");
    info.put("version.hardware", "HW");
    return info;
}

Vermila::LogLibrary& library()
{
    static Vermila::LogLibrary* lib = [] {
        const fs::path dir = StorageFuzz::makeDataDir("zib-fuzz-storedlog-%%%%-%%%%");
        const fs::path mapping = dir / "Devices.xml";
        std::ofstream(mapping.string(), std::ios::binary) << kDevices;
        auto* l = new Vermila::LogLibrary;
        l->setDataPath(dir);
        l->setOptions(Vermila::LogLibrary::LIBRARY_NO_TML_CONVERSION |
                      Vermila::LogLibrary::LIBRARY_KEEP_BINARY_LOGS |
                      Vermila::LogLibrary::LIBRARY_NO_DESCRIPTOR_CACHE);
        l->setDevicesFileLocator([mapping] { return mapping; });
        for (const Form& form : kForms) {
            ptree entry;
            entry.put("LogTime", form.logTime);
            entry.put("Filename", form.file);
            l->addDeviceLog(deviceInfo(), entry);
        }
        l->save();
        return l;
    }();
    return *lib;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Vermila::LogLibrary& lib = library();
    const Form& form = kForms[data[0] % 3];
    {
        std::ofstream out((lib.getDataPath() / form.file).string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    ptree document;
    (void)lib.loadLog(deviceInfo(), form.logTime, document);
    ptree log;
    (void)lib.loadLog(std::string(form.file), log);
    return 0;
}
