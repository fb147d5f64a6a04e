// The front end's command line: the option table (185 options in 12 captioned groups), its
// parse, and the process-wide variables that options with a value are written into.
//
// The parser's own types stay in Options.cpp; callers see the parsed options through OptionMap.
//
// Threading: the table is built and the command line parsed once, on the main thread, before
// any other thread starts; afterwards the variables below are only read.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace boost::program_options
{
class variables_map;
}

// The options given on the command line (switches included), with their values.
class OptionMap
{
  public:
    OptionMap();
    explicit OptionMap(const boost::program_options::variables_map& map);
    OptionMap(const OptionMap& other);
    OptionMap& operator=(const OptionMap& other);
    ~OptionMap();

    // 1 when the option with this long name was given, else 0.
    std::size_t count(const std::string& name) const;
    bool empty() const;
    std::size_t size() const;

    const boost::program_options::variables_map& map() const { return *mMap; }

  private:
    std::unique_ptr<boost::program_options::variables_map> mMap;
};

// Builds the option table (once per process), parses argv[1..argc) against it, then writes
// every given option's value into its bound variable. Throws a std::exception subclass (the
// parser's error) for an unknown or ambiguous option, a missing, extra or malformed value, or an
// option given twice; no bound variable is changed then.
OptionMap do_commandline(int argc, char** argv);

// do_commandline for the entry point: on a rejected command line writes
// "invalid parameters: <reason>\n" to `out` and returns -1 (exit status 255), else stores the
// parsed options in `map` and returns 0.
int parse_command_line(int argc, char** argv, OptionMap& map, std::ostream& out);

// Writes the option table as the parser formats it (caption "options", then each group).
void print_options(std::ostream& out);

// ---- Front-end variables set at entry -------------------------------------------------------
extern std::string program_name; // argv[0] after its last "/"
extern int quiet;                // 1: console output other than errors left out
extern int verbose_level;        // 10 with --trace-verbose, plus verbose_count

// ---- Variables bound to options (initial values are the defaults) ---------------------------
// Generic options
extern int verbose_count;
extern std::string configFile;
extern std::string outputFile;
extern std::string networkDeviceName;
extern std::string networkDeviceType;
extern int networkDeviceIndex; // -1: no network entry chosen
// Device commands
extern std::string dumpFile;
extern std::string undumpFile;
extern std::string logBinFilename;
extern std::string deviceModel;
extern std::string swVersion;
extern std::string tmlArg;
extern std::string tmlSetArg;
extern std::string tmlFilePath;
extern std::string datetimeValue;
extern std::string serialNrSize;
extern std::string notificationID;
extern std::string tmlfilename;
extern std::string stylefilename;
extern std::string movexml;
extern std::string historyFile;
extern std::string plansFile;
extern std::string settingsFile;
extern std::string binaryAreaName;
extern std::string customModeBinFilePath;
extern std::string customModeJsonFilePath;
extern std::string binaryAreaFilePath;
extern std::string settingsEraseNode;
extern bool noPellum;
extern std::string descriptorsFile;
extern std::string xmlEncodeFile;
extern std::string localFile;
extern bool splitOutput;
extern std::string rawNspPacket;
// Flash image manipulation options
extern std::string extFile;
extern std::string extFileSize;
extern std::string extractFile;
extern std::string imgDir;
extern std::string targetFileName;
// Qovelo commands
extern std::string userEmail;
extern std::string userKey;
extern std::string qvServerType;
extern std::string qvServerUrl;
extern std::string qvUrlOverride;
extern std::string fakeDeviceSerial;
extern std::string fakeDeviceModel;
// Firmware manipulation options
extern std::string firmwareSaveName;
extern std::string firmwareSaveType;
extern std::string tfiFirmwareVersion;
extern std::string tfiFirmwareTargetHardware;
extern std::string tfiFirmwareDevice;
extern std::string firmwareKey;
extern std::string firmwareIv;
// Real-time debugging commands
extern std::string ram_variable;
extern unsigned int ram_size;
extern std::string ram_value;
extern std::string ram_map_file;
// Ostrel specific options
extern std::string logDumpFilename;
extern std::string waypointsFile;
extern unsigned int createpoisamount;
extern unsigned int createpoistype;
extern unsigned int modeFlags;
extern unsigned int runtimeFlags;
extern std::string devserialNumber;
// Talvo specific options
extern std::string talvoSdFileImage;
extern std::string talvoSdRootPath;
extern std::string talvoFlashFileImage;
extern std::string screenshotFilename;
extern std::string lsDirectory;
extern std::string rsyncDirectory;
extern std::string rsyncExclude;
extern std::string bslFile;
extern std::string downloadFile;
extern std::string uploadFile;
extern std::string erasePath;
// BLE commands
extern int scanningTime;
extern std::string connectDeviceID;
// Firmware options
extern std::string firmwareFile;
extern std::string firmwareExtFlashFile;
extern std::string firmwareType;
extern std::string memStartAddr_variable;
