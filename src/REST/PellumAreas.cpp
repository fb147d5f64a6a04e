// Binary data areas of the proxy: the request that lists the device's areas, and the answer whose
// members carry area contents (Base64 of gzip) addressed by "loc".
#include <charconv>
#include <cstdint>
#include <exception>
#include <set>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Common/Json.h"
#include "Common/SafePath.h"
#include "Common/StringConv.h"
#include "Common/debug.h"
#include "REST/PellumProtocol.h"

namespace pt = boost::property_tree;

namespace Vivoda::Pellum
{

namespace
{

// A whole signed 32-bit decimal number; 0 for anything else.
std::int32_t areaNumber(const pt::ptree& area, const char* key)
{
    // A missing key reads as an empty text, which the check below turns into 0. For example,
    // "12ab" stops before 'a' and gives 0, "2147483648" is out of range and gives 0, and "-7"
    // gives -7.
    const std::string text = area.get<std::string>(key, "");
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

// The most bytes an area's content may inflate to: its "Size" when that is a positive number,
// never more than kMaxAreaBytes.
std::uint64_t areaCap(const pt::ptree& area)
{
    // Size "4096" gives min(4096, kMaxAreaBytes). Size "0", "-1" or "abc" all read as a number of
    // at most 0, so they get the full kMaxAreaBytes.
    const std::int32_t size = areaNumber(area, "Size");
    if (size <= 0)
        return kMaxAreaBytes;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(size), kMaxAreaBytes);
}

} // namespace

std::string createBinaryAreaRequest(const pt::ptree& device)
{
    // A device tree without tml.BinaryDataAreas makes get_child throw. Nothing in this function
    // catches that, so the exception reaches the caller.
    const pt::ptree& areas = device.get_child("tml.BinaryDataAreas");
    ::Util::Json::Array list;
    for (const auto& child : areas) {
        const pt::ptree& area = child.second;
        ::Util::Json::Object entry;
        entry["Name"] = area.get<std::string>("Name", "");
        entry["Checksum"] = area.get<std::string>("Checksum", "");
        // Address and Size go out as numbers, and text that is not a whole number is sent as 0.
        entry["Address"] = areaNumber(area, "Address");
        entry["Size"] = areaNumber(area, "Size");
        list.emplace_back(std::move(entry));
    }
    // The device fields are written through a property tree, then parsed into a JSONAdapter object
    // so that the typed area list can be set under Data beside them.
    pt::ptree head;
    head.put("Data.device.model", device.get<std::string>("device.model", ""));
    head.put("Data.device.version.software", device.get<std::string>("device.version.software", ""));
    head.put("Data.device.version.hardware", device.get<std::string>("device.version.hardware", ""));
    std::string headText;
    try {
        headText = ::Util::toJsonString(head);
    } catch (const std::exception&) {
        DBG_ERROR("PellumService::createBinaryAreaRequest: failed to create json stream");
        // An empty string is the only sign of failure the caller gets.
        return std::string();
    }
    JSONAdapter::Object object = JSONAdapter::deserialize(headText);
    object["Data"]["BinaryDataArea"] = std::move(list);
    return JSONAdapter::serialize(object);
}

AreaAnswer handleBinaryAreaResponse(pt::ptree& device, const std::string& answer,
                                    const std::filesystem::path& dataDirectory)
{
    pt::ptree members;
    try {
        members = JSONAdapter::deserializeToPtree(answer, false);
    } catch (const std::exception& e) {
        DBG_ERROR("PellumService::handleBinaryAreaResponse: answer is not a JSON object: %s", e.what());
        // The device tree is left untouched when the answer cannot be read.
        return AreaAnswer::NotObject;
    }
    try {
        // A missing area list throws here, is caught below and gives Failed.
        pt::ptree& areas = device.get_child("tml.BinaryDataAreas");
        std::set<std::string> namesUsed;
        for (auto& child : areas) {
            pt::ptree& area = child.second;
            // Every area is reset first, so an area with no matching member ends with an empty
            // ChecksumServer and PathToFile.
            area.put("ChecksumDevice", area.get<std::string>("Checksum", ""));
            area.put("ChecksumServer", "");
            area.put("PathToFile", "");
            // The two fallbacks differ from the member's "NoAddressS", so an area without an
            // address never matches a member without "loc".
            const std::string name = area.get<std::string>("Name", "NoName");
            const std::string address = area.get<std::string>("Address", "NoAddressD");
            // A second area of one name gets its address added, so neither overwrites the other.
            std::string stem = name;
            // Two areas named "Map" at addresses 16 and 32 are stored as "Map.bin" and
            // "Map_32.bin".
            if (!namesUsed.insert(name).second)
                stem += "_" + address;
            // Every member whose "loc" equals the area's address is applied in turn. A later match
            // writes the same file and overwrites ChecksumServer.
            for (const auto& member : members) {
                if (member.second.get<std::string>("loc", "NoAddressS") != address)
                    continue;
                area.put("ChecksumServer", member.second.get<std::string>("Checksum", ""));
                const std::filesystem::path path =
                    ::Util::confinedPath(dataDirectory, ::Util::safeFileName(stem + ".bin"));
                // PathToFile is cleared before storing, so it is set only for content that was
                // written completely.
                area.put("PathToFile", "");
                // On failure, storeBinaryData has already removed the file. The function returns
                // at once, so areas later in the list are not visited.
                if (!storeBinaryData(path.string(), member.second.get<std::string>("bin", ""),
                                     areaCap(area))) {
                    DBG_ERROR("PellumService::handleBinaryAreaResponse: failed to write file: %s",
                              path.string().c_str());
                    return AreaAnswer::Failed;
                }
                area.put("PathToFile", path.string());
                // Only for the area named "Apps", and only when the device has Rules and the
                // member has "udids": Rules is replaced in the device tree by one "Id" child per
                // udid value.
                const auto rules = device.get_child_optional("tml.DeviceSettings.Rules");
                const auto udids = member.second.get_child_optional("udids");
                if (area.get<std::string>("Name", "") == "Apps" && rules && udids) {
                    pt::ptree list;
                    for (const auto& id : *udids)
                        list.add("Id", id.second.data());
                    *rules = list;
                }
            }
        }
    } catch (const std::exception& e) {
        // Areas handled before the exception keep their new checksums and paths.
        DBG_ERROR("PellumService::handleBinaryAreaResponse: failed with exception: %s", e.what());
        return AreaAnswer::Failed;
    }
    return AreaAnswer::Stored;
}

} // namespace Vivoda::Pellum
