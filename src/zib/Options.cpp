// The option table and its parse. The only file of the front end that includes the option
// parser's headers.
#include "zib/Options.h"

#include <charconv>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include <boost/program_options.hpp>

namespace po = boost::program_options;

// Targets bound by the option table; the values given here are the defaults left when an option is
// absent.
std::string program_name;
// No option of this table writes quiet or verbose_level; --quiet and --trace-verbose are flags
// seen only through the returned map.
int quiet = 0;
int verbose_level = 0;

// Set by --verbose / -v. A bare --verbose stores the implicit 0, the same as the default.
int verbose_count = 0;
std::string configFile;
std::string outputFile;
std::string networkDeviceName;
std::string networkDeviceType;
// -1 means that no --simu index was given; config_network then skips the index filter.
int networkDeviceIndex = -1;

// Shared by --dump and --dumpee, while undumpFile is shared by --undump, --undumpee and
// --undumpeelogs. When two options of one variable are given, notify writes them in name order, so
// "--dump a --dumpee b" leaves "b".
std::string dumpFile;
std::string undumpFile;
// --log with no value stores the implicit empty name, so the command is known by its count in the
// map rather than by this string.
std::string logBinFilename;
std::string deviceModel;
std::string swVersion;
std::string tmlArg;
std::string tmlSetArg;
std::string tmlFilePath;
std::string datetimeValue;
// Both --setserial and --setmagcto write here.
std::string serialNrSize;
std::string notificationID;
std::string tmlfilename;
std::string stylefilename;
std::string movexml;
std::string historyFile;
// Shared by --read-plans and --write-plans; settingsFile is likewise shared by --read-settings,
// whose bare form stores "", and --write-settings.
std::string plansFile;
std::string settingsFile;
// Shared by --binary-area-write and --binary-area-read.
std::string binaryAreaName;
// These defaults stay when --custommode_bin and --custommode_json are absent.
std::string customModeBinFilePath = "./CustomMode.bin";
std::string customModeJsonFilePath = "./CustomMode.json";
// The help text names "Data.bin"; the file actually used is "data.bin" (case matters on Linux).
std::string binaryAreaFilePath = "data.bin";
std::string settingsEraseNode;
// --no-pellum and --split alone store the implicit true; an explicit value such as
// --no-pellum=false is parsed as a bool.
bool noPellum = false;
// Shared by --read-descriptors and --descriptors.
std::string descriptorsFile;
std::string xmlEncodeFile;
// Written by all four conversions and by --localfile, which makes them one variable.
std::string localFile;
bool splitOutput = false;
std::string rawNspPacket;

std::string extFile;
std::string extFileSize;
// Shared by --imgextract and --imgcopy; imgDir is shared by --imgunpack and --imgpack.
std::string extractFile;
std::string imgDir;
std::string targetFileName;

std::string userEmail;
std::string userKey;
std::string qvServerType;
std::string qvServerUrl;
std::string qvUrlOverride;
std::string fakeDeviceSerial;
std::string fakeDeviceModel;

std::string firmwareSaveName;
// The default matches the "[default]" that the --savetype help names.
std::string firmwareSaveType = "tfi";
std::string tfiFirmwareVersion;
std::string tfiFirmwareTargetHardware;
std::string tfiFirmwareDevice;
std::string firmwareKey;
std::string firmwareIv;

std::string ram_variable;
// Written only by the strict notifier after a whole command line has been accepted, never directly
// by the parser.
unsigned int ram_size = 0;
std::string ram_value;
// The default map file for --var lookups when --map-file is absent.
std::string ram_map_file = "runnersGps.txt.map";

std::string logDumpFilename;
// Shared by seven options: --load-waypoints, --save-waypoints, --read-waypoints,
// --write-waypoints, --read-pois, --write-pois and --read-routes.
std::string waypointsFile;
// These four use the strict unsigned reader; a rejected token leaves their 0 in place.
unsigned int createpoisamount = 0;
unsigned int createpoistype = 0;
unsigned int modeFlags = 0;
unsigned int runtimeFlags = 0;
// Set by --write-devserial; --read-devserial is a flag without a value.
std::string devserialNumber;

// Shared by --sddump, --sdundump and --sdfile.
std::string talvoSdFileImage;
std::string talvoSdRootPath;
std::string talvoFlashFileImage;
std::string screenshotFilename;
std::string lsDirectory;
std::string rsyncDirectory;
std::string rsyncExclude;
std::string bslFile;
std::string downloadFile;
std::string uploadFile;
std::string erasePath;

// --scan-peripherals alone stores the implicit 10.
int scanningTime = 0;
std::string connectDeviceID;

std::string firmwareFile;
std::string firmwareExtFlashFile;
// The default matches the "[default]" that the --type help names.
std::string firmwareType = "ti";
std::string memStartAddr_variable;

namespace zibopt
{

// An unsigned int read from decimal digits only. The parser's own conversion takes "-1" as
// 4294967295; a negative count or flag word must be rejected instead.
struct StrictUnsigned {
    // The parser's default-constructed value before a successful read.
    unsigned int value = 0;
};

// Found by argument-dependent lookup from the parser's typed values.
void validate(boost::any& store, const std::vector<std::string>& tokens, StrictUnsigned*, int)
{
    // A second occurrence of the same option throws here, before any token is looked at.
    po::validators::check_first_occurrence(store);
    // Throws unless exactly one token was given.
    const std::string& token = po::validators::get_single_string(tokens);
    StrictUnsigned parsed;
    const char* first = token.data();
    const char* last = first + token.size();
    // Examples: "42" gives 42. "-1" and "+7" fail because from_chars takes no sign for an unsigned
    // type. "4294967296" overflows with result_out_of_range. "7x" stops before 'x', so end !=
    // last, and " 7" fails on the leading space.
    const auto [end, error] = std::from_chars(first, last, parsed.value, 10);
    if (token.empty() || error != std::errc() || end != last)
        throw po::invalid_option_value(token);
    // Only the any is filled here; the bound variable is written later by the notifier.
    store = parsed;
}

} // namespace zibopt

namespace
{

// The top-level description: parsed against and printed by the help.
po::options_description desc("options");
// Guards buildOptionTable, because add() appends, and a second build would list every option
// twice.
std::once_flag s_tableBuilt;

// Binds the option straight to `variable`, which notify writes.
po::typed_value<std::string>* text(std::string* variable)
{
    return po::value<std::string>(variable);
}
po::typed_value<int>* integer(int* variable)
{
    return po::value<int>(variable);
}
// Converted strictly, written into `variable` only when the whole line was accepted.
po::typed_value<zibopt::StrictUnsigned>* uinteger(unsigned int* variable)
{
    // The lambda keeps the pointer; every target is a global, so the pointer outlives the table.
    return po::value<zibopt::StrictUnsigned>()->notifier(
        [variable](const zibopt::StrictUnsigned& parsed) { *variable = parsed.value; });
}
po::typed_value<bool>* boolean(bool* variable)
{
    return po::value<bool>(variable);
}

// "Generic options": help, version, logging, configuration and the network device.
po::options_description genericOptions()
{
    // clang-format off
    po::options_description generic("Generic options");
    // A name such as "help,h" also gives the short form -h; names without a comma are long only.
    generic.add_options()
        ("help,h", "this message")
        ("info,i", "print connected device info")
        ("tds-download-sgee", "download and save sgee locally")
        ("tds-update-sgee", "download and save sgee locally, then write to device")
        ("tds-loop", "just listen to events from TuvaroDeviceService")
        ("verbose,v", integer(&verbose_count)->implicit_value(0), "define verbose level, e.g. -v 3 for debug logs")
        ("trace-verbose", "increase verbose level even more")
        ("list-drivers,l", "list supported devices")
        ("quiet,q", "be quiet")
        ("version", "print version and check for new version from the server")
        ("config", text(&configFile), "set configuration file")
        ("mon,m", "monitor all connected devices")
        ("output,o", text(&outputFile), "set output file for data")
        ("force", "force download of sdk config files")
        ("network-device", text(&networkDeviceName),
         "use network socket for device connection for the device with this name, e.g. Tuvaro Ferrox")
        ("network-device-type", text(&networkDeviceType),
         "use network socket for device connection for the device with this type, e.g. Ostrel")
        ("simu", integer(&networkDeviceIndex),
         "use network socket for device connection, device index from Devices.xml starting from 1")
        ("stasi", "stasi bridge mode");
    // clang-format on
    return generic;
}

// "Device commands", part: memory dumps, logs, clock, reset and other maintenance.
void addDeviceMaintenanceCommands(po::options_description& device)
{
    // clang-format off
    device.add_options()
        ("dump", text(&dumpFile), "dump external flash into file")
        ("undump", text(&undumpFile), "Undump file to external flash")
        ("dumpee", text(&dumpFile), "dump device EEPROM into file")
        ("undumpee", text(&undumpFile), "Undump file to device EEPROM ")
        ("undumpeelogs", text(&undumpFile), "Undump Vk-series logs and history from file to device EEPROM ")
        ("clearlogs", "clear logs form ZAR device")
        ("log", text(&logBinFilename)->implicit_value(""), "save logs to tml")
        ("model", text(&deviceModel), "device model (e.g. Zunt)")
        ("swversion", text(&swVersion), "SW version")
        ("wd-sendlibmeta", "Using SyncService to send Vermila Library metadata")
        ("ma-sendlibmeta", "Using MA to send Vermila Library metadata")
        ("gettml", text(&tmlArg), "get TML data")
        ("settml", text(&tmlSetArg), "set TML data")
        ("tmlfile", text(&tmlFilePath), "TML file to write the data into")
        ("time", "set device time from computer clock")
        ("timestring", text(&datetimeValue), "set device time from ISO string eg. 20130816T150200")
        ("bsl", "start bootloader")
        ("reset", "reset device")
        ("reset-dive-algorithm", "reset dive algorithm")
        ("sleep", "sleep device")
        ("resethistory", "Reset whole dive history")
        ("clrhistfreedive", "clear free dive history")
        ("setserial", text(&serialNrSize), "set device serial number")
        ("setmagcto", text(&serialNrSize), "set magnetometer calibration timeout")
        ("poweroff", "set device to power off")
        ("battery", "show battery status")
        ("screentest", "test screen");
    // clang-format on
}

// "Device commands", part: settings, plans, history, binary and information areas.
void addDeviceDataCommands(po::options_description& device)
{
    // clang-format off
    device.add_options()
        ("notification-id", text(&notificationID), "Notification ID")
        ("addstylesheet", text(&tmlfilename),
         "add stylesheet tag to TML file (use --xsl to specify target file name)")
        ("xsl", text(&stylefilename), "set stylesheet filename (together with --addstylesheet)")
        ("movelog", text(&movexml), "set move log filename")
        ("history", text(&historyFile), "save device history form device to file")
        ("read-plans", text(&plansFile), "read device plans from device to file")
        ("write-plans", text(&plansFile), "write device plans from file to device")
        ("read-settings", text(&settingsFile)->implicit_value(""), "read device settings from device to file")
        ("write-settings", text(&settingsFile), "write device settings from file to device")
        ("binary-area-list", "list binary areas from device")
        ("binary-area-write", text(&binaryAreaName), "write binary area to device (area name as arg)")
        ("binary-area-read", text(&binaryAreaName), "read binary area from device (area name as arg)")
        ("convert-custommode-bin2json", "convert the custommode in device from binary to json format")
        ("custommode_bin", text(&customModeBinFilePath),
         "set file to use with custom mode binary file(if not used defaults to ./CustomMode.bin)")
        ("custommode_json", text(&customModeJsonFilePath),
         "set file to use with custom mode json file (if not used defaults to ./CustomMode.json)")
        ("baf", text(&binaryAreaFilePath), "set file to use with binary area (if not used defaults to Data.bin)")
        ("info-area-read", "Read information memory from Kestiva device")
        ("info-area-write", "Write information memory to Kestiva device")
        ("info-area-crc", "Updates CRCs in information memory file.")
        ("info-area-merge", "Merges certain stored values from previously stored info are to connected device")
        ("erase-setting", text(&settingsEraseNode),
         "erase a specific node when writing settings to device via write-settings");
    // clang-format on
}

// "Device commands", part: sync bridges, TBEM descriptors and conversions, raw packets.
void addDeviceSyncAndConversionCommands(po::options_description& device)
{
    // clang-format off
    device.add_options()
        ("wd-device-dump", "simulate Wendry device dump feature")
        ("ma-sync", "sync using TuvaroDeviceService/IMobileApp interfaces")
        ("no-pellum", boolean(&noPellum)->implicit_value(true), "do not use pellum")
        ("ma-load", "load moves to Vermila and generate to json files")
        ("ma-load-sport-modes", "load sport modes")
        ("ma-save-sport-modes", "save sport modes")
        ("ma-status", "Check status of pellum instance")
        ("read-descriptors", text(&descriptorsFile), "read TBEM descriptors from device to file")
        ("xml-encode", text(&xmlEncodeFile), "escape XML-reserved characters in a file")
        ("get-test-results", "Retrieve self test results from the device")
        ("descriptors", text(&descriptorsFile),
         "set descriptors file (tbem format) for tbem2tml, tml2tbem, tbem2json and json2tbem conversions")
        ("tbem2tml", text(&localFile),
         "Convert TBEM file to TML: --tbem2tml <TBEMfile> --descriptors <tbemDescriptorsFilename> "
         "--output <outputFilename>")
        ("tml2tbem", text(&localFile),
         "Convert TML file to TBEM: --tml2tbem <TMLfile> --descriptors <tbemDescriptorsFilename> "
         "--output <outputFilename>")
        ("tbem2json", text(&localFile),
         "Convert TBEM file to JSON: --tbem2json <TBEMfile> --descriptors <tbemDescriptorsFilename> "
         "--output <outputFilename>")
        ("json2tbem", text(&localFile),
         "Convert JSON file to TBEM: --json2tbem <JSONfile> --descriptors <tbemDescriptorsFilename> "
         "--output <outputFilename>")
        ("split", boolean(&splitOutput)->implicit_value(true),
         "Split output json into several parts as required by the Timeline API")
        ("print-descriptors", "fetch and print device path descriptors")
        ("print-group-descriptors", "fetch and print device group descriptors")
        ("wd-doctor", "Device recovery using Wendry interface")
        ("raw-nsp", text(&rawNspPacket), "send raw bytes as NSP packet, in format 0x00,0x00,0x00,0x00,0x00,0x00");
    // clang-format on
}

// "Device commands": one caption, filled in three parts in the order the help lists them.
po::options_description deviceOptions()
{
    // Three helpers fill one description, so all of them print under the single "Device commands"
    // caption.
    po::options_description device("Device commands");
    addDeviceMaintenanceCommands(device);
    addDeviceDataCommands(device);
    addDeviceSyncAndConversionCommands(device);
    return device;
}

// "Flash image manipulation options": the flash image tools.
po::options_description flashImageOptions()
{
    // clang-format off
    po::options_description flashImage("Flash image manipulation options");
    // --to gives the target name for --imgextract and --imgcopy, which share extractFile.
    flashImage.add_options()
        ("img", text(&extFile), "set image file to work with")
        ("imgcreate", text(&extFileSize), "create image of size arg")
        ("imgextract", text(&extractFile), "extract filename arg from image (use --to to specify target file name)")
        ("imgcopy", text(&extractFile), "copy filename arg into image (use --to to specify target file name)")
        ("imgunpack", text(&imgDir), "unpack all files from the image into directory arg")
        ("imgpack", text(&imgDir), "pack all files from directory arg into image")
        ("to", text(&targetFileName), "set destination filename to arg (when copying or extracting)");
    // clang-format on
    return flashImage;
}

// "Qovelo commands": web-service sync and its server and account.
po::options_description qoveloOptions()
{
    // clang-format off
    po::options_description qovelo("Qovelo commands");
    // --qv, --qvs, --qvs-get-only, --qvf and --ignore-failing carry no value and are read by their
    // counts; the rest bind strings.
    qovelo.add_options()
        ("qv", "sync device moves and settings")
        ("qvs", "sync device settings to/from qovelo")
        ("qvs-get-only", "like --qvs, but don't send any settings, only get full settings from Qovelo")
        ("qvf", "load firmware from qovelo")
        ("user", text(&userEmail), "set user email for qovelo")
        ("userkey", text(&userKey), "set userkey for qovelo")
        ("qvserver", text(&qvServerType),
         "set qovelo server: partner, nightly, testing, production, exttest, dev, preprod, localhost")
        ("qvserverurl", text(&qvServerUrl), "set qovelo server url")
        ("qvurl", text(&qvUrlOverride), "override the web service address with this URL")
        ("fakeserial", text(&fakeDeviceSerial), "fake device serial number, for copying settings to multiple devices")
        ("ignore-failing", "ignore permanently logs that are failing in Qovelo sync")
        ("fakemodel", text(&fakeDeviceModel), "fake device model");
    // clang-format on
    return qovelo;
}

// "Firmware manipulation options": saving firmware images.
po::options_description firmwareManipulationOptions()
{
    // clang-format off
    po::options_description firmwareManipulation("Firmware manipulation options");
    // --allowanydevice, --allowanybom and --flashforce are flags, and the other options bind
    // strings.
    firmwareManipulation.add_options()
        ("save", text(&firmwareSaveName), "save to file")
        ("savetype", text(&firmwareSaveType),
         "firmware type to save (ti=TI hex, tfi=Tuvaro firmware image [default], tfi2=Tuvaro firmware image v2, "
         "tfi3=Tuvaro firmware image v3, tfc=tfi chunked")
        ("saveversion", text(&tfiFirmwareVersion), "set firmware version when saving")
        ("savetarget", text(&tfiFirmwareTargetHardware), "set firmware target when saving")
        ("savedevice", text(&tfiFirmwareDevice),
         "set firmware target device when saving (Ostrel=ferrox,OstrelV2 == ferrox with new mcu)")
        ("key", text(&firmwareKey), "set firmware key, in format 0x00,0x00,0x00,0x00,0x00,0x00")
        ("iv", text(&firmwareIv), "set firmware initial vector, in format 0x00,0x00,0x00,0x00,0x00,0x00")
        ("allowanydevice", "allow any device to load this firmware (disables device id check)")
        ("allowanybom", "allow any hardware version to load this firmware (disables hardwareVersion check)")
        ("flashforce", "set TFI_FLASH_FORCE bit in TFI header");
    // clang-format on
    return firmwareManipulation;
}

// "Real-time debugging commands (NSP devices only)": reading and writing device memory by variable.
po::options_description realTimeOptions()
{
    // clang-format off
    po::options_description realTime("Real-time debugging commands (NSP devices only)");
    // --size is the only strict unsigned option here; --var, --set and --map-file take text.
    realTime.add_options()
        ("var", text(&ram_variable), "variable name or address to get/set")
        ("size", uinteger(&ram_size), "how many bytes to get/set")
        ("set", text(&ram_value), "set the value of the variable to the given value")
        ("map-file", text(&ram_map_file), "map file for finding the address of named variable")
        ("trace", "dump trace/eventlog data to stdout for event log reader");
    // clang-format on
    return realTime;
}

// "Ostrel specific options": satellite data, waypoints, POIs and flags of the GPS families.
po::options_description ostrelOptions()
{
    // clang-format off
    po::options_description ostrel("Ostrel specific options");
    // --fromdump alone stores the implicit empty name; --how-many, --which-type, --set-modeflags
    // and --set-runtimeflags reject anything but plain decimal digits.
    ostrel.add_options()
        ("fromdump", text(&logDumpFilename)->implicit_value(""), "set file contents as device memory image")
        ("sgee", "download sgee (gps assist data) from internet to device")
        ("sgee-local", "put a previously downloaded sgee file to device")
        ("sgee-age", "print sgee age")
        ("is-new-sgee-available", "see if new sgee updates are available")
        ("load-waypoints", text(&waypointsFile), "load device waypoints from file")
        ("save-waypoints", text(&waypointsFile), "save device waypoints to file")
        ("read-waypoints", text(&waypointsFile), "read waypoints from device to file")
        ("write-waypoints", text(&waypointsFile), "write waypoints from file to device")
        ("read-pois", text(&waypointsFile), "read POIs from device to file")
        ("write-pois", text(&waypointsFile), "write POIs from file to device")
        ("create-pois", "create POIs file")
        ("how-many", uinteger(&createpoisamount), "Number of pois to create")
        ("which-type", uinteger(&createpoistype), "Type of pois to create")
        ("read-routes", text(&waypointsFile), "read routes from QV to file")
        ("developer-displays", "add developer debug displays to custom exercise modes")
        ("export-vuelith", "export custom exercise mode configuration to vuelith.xml")
        ("set-modeflags", uinteger(&modeFlags),
         "set application specific mode flags (i.e. 0 = normal, 1 = system testing log mode)")
        ("set-runtimeflags", uinteger(&runtimeFlags), "set application specific runtime flags")
        ("start-service-tests", "start service tests in a device")
        ("start-flash-test", "start flash test in a device")
        ("start-flash-random-test", "start flash random test in a device, NOTE THIS IS A DESTRUCTIVE TEST!")
        ("read-devserial", "read device serial number")
        ("write-devserial", text(&devserialNumber), "write device serial number");
    // clang-format on
    return ostrel;
}

// "Zunt specific options": satellite data with GLONASS.
po::options_description zuntOptions()
{
    // clang-format off
    po::options_description zunt("Zunt specific options");
    // All three are flags without values.
    zunt.add_options()
        ("glonass-sgee", "download sgee (gps and glonass assist data) from internet to device")
        ("glonass-sgee-local", "put a previously downloaded sgee files to device")
        ("glonass-sgee-age", "print gloass sgee age");
    // clang-format on
    return zunt;
}

// "Talvo specific options": SD card, file system and screenshots.
po::options_description talvoOptions()
{
    // clang-format off
    po::options_description talvo("Talvo specific options");
    // --localfile is also bound here, to the same localFile as the four conversions, and
    // --no-delete is a flag read with --rsync.
    talvo.add_options()
        ("sddump", text(&talvoSdFileImage), "dump sd card image into file")
        ("sdundump", text(&talvoSdFileImage), "undump sd card image into device")
        ("eventlog", "save event logs to tml")
        ("rndlog", "save rnd logs to tml")
        ("divelog", "save dive logs to tml")
        ("eraselogs", "erase dive logs from device")
        ("eraserndlogs", "erase rnd logs from device")
        ("eraseeventlogs", "erase event logs from device")
        ("sdfile", text(&talvoSdFileImage), "set file as sd card image")
        ("sdroot", text(&talvoSdRootPath), "set file path as filesystem root for firmware creation")
        ("flashfile", text(&talvoFlashFileImage), "set file as ext flash image")
        ("screenshot", text(&screenshotFilename), "take a screenshot")
        ("get-screenshots", "get screenshots from device")
        ("ls", text(&lsDirectory),
         "List directory contents, use root directory '0:/' for sdcard, '1:/' for ext flash")
        ("rsync", text(&rsyncDirectory), "Sync PC directory to sd card")
        ("no-delete", "Do not delete target files when rsyncing")
        ("exclude", text(&rsyncExclude), "Comma-separated list of directories/files to exclude from deletion")
        ("flashbsl", text(&bslFile), "flash bootloader to development hardware [DANGEROUS]")
        ("downloadfile", text(&downloadFile), "download file from Talvo [path]")
        ("uploadfile", text(&uploadFile), "upload file to Talvo [path]")
        ("localfile", text(&localFile), "set local file for upload/download")
        ("rm", text(&erasePath), "remove file from Talvo [path]")
        ("startapp", "start application instead of reset after firmware upload");

    // clang-format on
    return talvo;
}

// "Vk specific options" has no options; built all the same so that its caption shows in the help.
po::options_description vkOptions()
{
    // An empty description still prints its caption when it is added to the table.
    return po::options_description("Vk specific options");
}

// "BLE commands": Bluetooth LE scanning and connection.
po::options_description bleOptions()
{
    // clang-format off
    po::options_description ble("BLE commands");
    // --scan-peripherals with no value scans with the implicit 10.
    ble.add_options()
        ("scan-peripherals", integer(&scanningTime)->implicit_value(10), "scan for nearby BLE peripheral devices")
        ("device-id", text(&connectDeviceID), "BLE device ID to be connected")
        ("ble-disconnect", "Disconnect the BLE peripheral after operation is completed");
    // clang-format on
    return ble;
}

// "Firmware options": firmware upload.
po::options_description firmwareOptions()
{
    // clang-format off
    po::options_description firmware("Firmware options");
    // -f, -u and -t are the short forms of --firmware, --upload and --type.
    firmware.add_options()
        ("firmware,f", text(&firmwareFile), "select firmware file")
        ("upload,u", "upload firmware to device")
        ("ext", text(&firmwareExtFlashFile), "Use file as ext flash contents when programming")
        ("type,t", text(&firmwareType),
         "set firmware file type (ti=TI hex [default], ti2=TI hex for large Ferrox,tfi=Tuvaro firmware image, "
         "tfi2=Tuvaro firmware image v2, tfi3=Tuvaro firmware image v3, bin=binary format, hex=hex format")
        ("full", "load full external image without optimization")
        ("verify", "verify external flash contents")
        ("noreset", "don't reset device after firmware upload")
        ("mgmt", "include management sectors in the image (ostrel only)")
        ("firmwareqv", "update firmware from Qovelo server, use with --qvserver")
        ("tds-firmware-update", "update firmware from WebService using TuvaroDeviceService, use with --qvserver")
        ("tds-is-firmware-update-available", "check from WebService using TuvaroDeviceService, use with --qvserver")
        ("start-addr", text(&memStartAddr_variable),
         "firmware memory start address in hex format (for example 18000)");
    // clang-format on
    return firmware;
}

// The help prints the groups in this order.
void buildOptionTable()
{
    // clang-format off
    desc.add(genericOptions())
        .add(deviceOptions())
        .add(flashImageOptions())
        .add(qoveloOptions())
        .add(firmwareManipulationOptions())
        .add(realTimeOptions())
        .add(ostrelOptions())
        .add(zuntOptions())
        .add(talvoOptions())
        .add(vkOptions())
        .add(bleOptions())
        .add(firmwareOptions());
    // clang-format on
}

// Both entry points call this first, so the help and the parse can run in either order.
void ensureOptionTable()
{
    // When buildOptionTable throws, call_once leaves the flag unset and a later call tries again.
    std::call_once(s_tableBuilt, buildOptionTable);
}

// The parser builds its error text by replacing "%option%", "%value%", ... in a template with the
// typed tokens, over and over until none is left; a token holding its own placeholder (a value
// "%value%") thus never ends and grows the text without bound. Every "%" in a typed token is
// shown as "?" instead.
struct ParserErrorTokens : po::error_with_option_name {
    // Derived only to reach the protected m_substitutions: naming it through this class gives a
    // pointer to the base member, which is then applied to the caught error.
    static void defuse(po::error_with_option_name& error)
    {
        std::map<std::string, std::string>& tokens = error.*(&ParserErrorTokens::m_substitutions);
        // Only the typed values change and the placeholder keys stay, so "%value%" becomes
        // "?value?" and substitution ends after one pass.
        for (auto& [placeholder, token] : tokens)
            for (char& c : token)
                if (c == '%')
                    c = '?';
    }
};

} // namespace

// The variables_map stays behind a pointer, so the header needs no parser headers. Each
// constructor allocates one, so mMap is never null.
OptionMap::OptionMap() : mMap(std::make_unique<po::variables_map>()) {}
OptionMap::OptionMap(const po::variables_map& map) : mMap(std::make_unique<po::variables_map>(map)) {}
// A deep copy: each OptionMap owns a separate variables_map.
OptionMap::OptionMap(const OptionMap& other) : mMap(std::make_unique<po::variables_map>(*other.mMap)) {}
OptionMap& OptionMap::operator=(const OptionMap& other)
{
    // Assigns into the existing map object; a self-assignment does nothing.
    if (this != &other)
        *mMap = *other.mMap;
    return *this;
}
// Defaulted here, where variables_map is a complete type, as unique_ptr's deleter requires.
OptionMap::~OptionMap() = default;

// 1 when the option was given and 0 otherwise; the name is the long name, for example "verbose"
// for -v.
std::size_t OptionMap::count(const std::string& name) const
{
    return mMap->count(name);
}
bool OptionMap::empty() const
{
    return mMap->empty();
}
std::size_t OptionMap::size() const
{
    return mMap->size();
}

// Throws the parser's errors; a caller that wants a message and a result uses parse_command_line.
OptionMap do_commandline(int argc, char** argv)
{
    ensureOptionTable();
    // Default style: --name value, --name=value, -x value, -xvalue, grouped short switches and
    // unambiguous abbreviations of long names. store() rejects repeats and bad values before
    // anything is bound; notify() then writes the bound variables in the name order of the map.
    po::variables_map map;
    try {
        // An unknown option, a missing value or a bad value throws from parse_command_line or
        // store, so no bound variable has been written yet.
        po::store(po::parse_command_line(argc, argv, desc), map);
        po::notify(map);
    } catch (po::error_with_option_name& error) {
        // what() builds its text from the tokens each time it is called, so defusing them first
        // makes every later message finite.
        ParserErrorTokens::defuse(error);
        // A bare throw rethrows the same object, now with the changed tokens.
        throw;
    }
    return OptionMap(map);
}

// On failure `map` keeps its old contents, because it is assigned only after do_commandline
// returns.
int parse_command_line(int argc, char** argv, OptionMap& map, std::ostream& out)
{
    try {
        map = do_commandline(argc, argv);
    } catch (const std::exception& e) {
        // Prints the parser's own text after "invalid parameters: "; the result is then -1.
        out << "invalid parameters: " << e.what() << std::endl;
        return -1;
    }
    return 0;
}

// Prints every group in the order of buildOptionTable, building the table first when the parse has
// not yet run.
void print_options(std::ostream& out)
{
    ensureOptionTable();
    out << desc;
}
