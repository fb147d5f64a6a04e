// The wire side of the cloud-connectivity proxy ("Pellum"): its server table, the folding of
// endpoint codes into service codes, the request bodies the proxy jobs send and the readers of
// its answers. PellumService runs the requests; everything here is free of the network, so the
// answer readers can be driven directly by tests and fuzz targets.
//
// Bodies are the property-tree JSON writer's compact text: members in tree order, every value a
// JSON string, UTF-8 bytes raw, control characters and quotes escaped, so a body is always valid
// JSON when the tree's text is UTF-8. Answers are read with the property-tree reader, whose
// "\uXXXX" escapes become UTF-8 (surrogate pairs included).
//
// Threading: free functions without state; any thread. JSON parsing takes the process-wide JSON
// lock of Util::read_json_thread_safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "REST/ReturnCode.h"
#include "REST/ServiceType.h"

namespace Vivoda::Pellum
{

// ---- JSON texts -------------------------------------------------------------------------------

// The text of a JSON answer as a tree; nothing when it does not parse.
std::optional<boost::property_tree::ptree> parseJson(const std::string& answer);
// The tree as a JSON body; nothing when it cannot be written (a node with a value and children).
std::optional<std::string> writeJson(const boost::property_tree::ptree& tree);

// ---- server table and codes -------------------------------------------------------------------

// The proxy's base URL for a service type: the setting "WebService.proxy.<type name>" when it is
// present and not empty, else the built-in default (scheme, a reserved ".invalid" host, the
// environment's path; localhost is http://127.0.0.1:1417). Partner has no proxy: ERROR
// "PellumService::getServerUrl: undefined Pellum server address" and "INVALID URL".
// Cloudconnectivity and values outside 0..10 give the empty text; 10 gives `url` unchanged.
std::string proxyServerUrl(Qovelo::ServiceType type, const std::string& url);

// 200 and 409 -> 200; 202, 400, 401, 403, 404, 408, 501..504 as they are; anything else 417.
int translateProxyCode(int code);

// ---- settings and points of interest ----------------------------------------------------------

// {"device": <device>, "tml": {"DeviceSettings": <settings>}}, each only when the device tree
// has it. Nothing when the tree cannot be written as JSON (a node with a value and children).
std::optional<std::string> settingsRequestBody(const boost::property_tree::ptree& device);
// Takes "device" and "tml.DeviceSettings" of a settings answer into the device tree. False (tree
// unchanged) when the answer is not a JSON object.
bool applySettingsAnswer(boost::property_tree::ptree& device, const std::string& answer);

// {"device": <device>, "tml": {"WayPoints": <list or "">}}; nothing when it cannot be written.
std::optional<std::string> poisRequestBody(const boost::property_tree::ptree& device);
// Replaces the device's "tml.WayPoints" by the answer's, when the answer has one. False (tree
// unchanged) when the answer is not a JSON object.
bool applyPoisAnswer(boost::property_tree::ptree& device, const std::string& answer);

// ---- firmware service ("/fwservice") ----------------------------------------------------------

// {"service":"version","device":{"model":m,"version":{"hardware":h}}}
std::string firmwareVersionRequest(const std::string& model, const std::string& hardware);
// {"service":"info","uri":u} and {"service":"image","uri":u}
std::string firmwareUriRequest(const std::string& service, const std::string& uri);
// The parsed answer; nothing when it is not a JSON object.
std::optional<boost::property_tree::ptree> parseFirmwareAnswer(const std::string& answer);

// ---- moves ------------------------------------------------------------------------------------

// Gzip (deflate level 6, 15-bit window) of the bytes, as Base64 cut into lines of 72 characters,
// each ended by a line feed.
std::string gzipBase64Lines(const std::vector<std::uint8_t>& bytes);
// The "/Moves" document: Data.device.model, .version.software, .version.hardware, Data.move.bin,
// Data.move.len (the raw size as decimal text), in this order.
std::string moveUploadJson(const std::string& model, const std::string& software, const std::string& hardware,
                           const std::vector<std::uint8_t>& bytes);
// "model=<m>&serial=<s>" and "&swversion=<v>" when v is not empty; values percent-encoded.
std::string movesBinaryQuery(const std::string& model, const std::string& serial,
                             const std::string& software);

// A 202 answer: the address to poll and the seconds to wait before each poll.
struct Accepted {
    std::string url;
    std::int64_t etc = 0;
};
// Nothing unless the answer is a JSON object with a text "URL" and an integer "ETC".
std::optional<Accepted> parseAccepted(const std::string& answer);
// The integer "QV_HTTP_Status" of a poll answer; nothing when absent, not an integer or outside
// 100..599.
std::optional<int> parseStatus(const std::string& answer);

// Bounds of the polling of one accepted upload.
inline constexpr int kMaxPolls = 60;
inline constexpr std::chrono::seconds kMaxPollTotal{30 * 60};
inline constexpr std::chrono::seconds kMaxPollWait{300};

// The move file an entry names, confined to the data directory: a relative name lies below it,
// an absolute one must lie inside it. Nothing when it would leave the directory.
std::optional<std::filesystem::path> confinedMoveFile(const std::filesystem::path& dataDirectory,
                                                      const std::string& fileName);

// ---- binary data areas ------------------------------------------------------------------------

// Largest content one area file may inflate to.
inline constexpr std::uint64_t kMaxAreaBytes = 16u * 1024u * 1024u;

// {"Data":{"device":{"model":..,"version":{"software":..,"hardware":..}},"BinaryDataArea":[
// {"Name":..,"Checksum":..,"Address":n,"Size":n},..]}}; empty text when it cannot be produced.
// Throws the property tree's bad-path error when the tree has no "tml.BinaryDataAreas".
std::string createBinaryAreaRequest(const boost::property_tree::ptree& device);

// Decodes Base64 `content`, inflates the gzip stream and stores the bytes at `path` through a
// temporary file and a rename. At most `maxBytes` (and never more than kMaxAreaBytes) bytes may
// come out; more, bad Base64, a bad or truncated gzip stream or a write failure give false after
// an ERROR line, and leave no file behind (an older file at `path` is removed).
bool storeBinaryData(const std::string& path, const std::string& content,
                     std::uint64_t maxBytes = kMaxAreaBytes);

// Outcome of handling a binary-area answer.
enum class AreaAnswer {
    Stored,    // every matching answer stored
    Failed,    // a content could not be stored
    NotObject, // the answer is not a JSON object
};
// Matches every answer member's "loc" with every area's "Address" and stores matches as
// "<safe name>.bin" in `dataDirectory` ("_<safe address>" added when an earlier area of this
// call has the same name). Annotates ChecksumDevice, ChecksumServer, PathToFile; a failed area
// keeps an empty PathToFile. The "Apps" area replaces "tml.DeviceSettings.Rules" by its "udids"
// when both exist.
AreaAnswer handleBinaryAreaResponse(boost::property_tree::ptree& device, const std::string& answer,
                                    const std::filesystem::path& dataDirectory);

} // namespace Vivoda::Pellum
