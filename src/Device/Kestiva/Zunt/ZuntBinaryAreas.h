// The Zunt watch's binary data areas: named regions of its persistent memory (apps, custom
// modes, rules, routes, waypoints, training program, satellite data, event log) that the host
// writes as raw bytes and then finalises with the SHA-256 of the new content.
//
// The area list lives at "tml.BinaryDataAreas" of a settings or device tree, one child
// "BinaryDataArea" per area in the watch's order, every value text:
//   Name, Address (decimal), Size (decimal), Checksum (what the watch reports)
// Its tree form (getBinaryAreaTree) holds "ChecksumDevice", "ChecksumServer" and "PathToFile"
// instead of "Checksum". An entry is marked for writing when "PathToFile" names an image file
// that the library made in its data directory ("<Name>.bin", see imageFileFor) and
// "ChecksumServer" holds the image's checksum.
//
// Everything runs on the calling thread; nothing is cached between calls.
#pragma once

#include "Device/DeviceResult.h"
#include "Device/Kestiva/Zunt/ZuntWatchLink.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Zunt
{

class ZuntBinaryAreas
{
  public:
    static constexpr const char* kAreasKey = "tml.BinaryDataAreas";
    // Per-packet time-out of an area write, in milliseconds.
    static constexpr std::uint32_t kWriteTimeout = 10000;
    // Sync groups recorded after satellite data reached the watch.
    static constexpr int kSyncGroupGps = 4;
    static constexpr int kSyncGroupGlonass = 8;

    // Reads the area list from the watch and adds it to `tree` at "tml.BinaryDataAreas" (an
    // existing list there is kept; the new one is added beside it).
    static DeviceResult getTmlBinaryAreas(ZuntWatchLink& link, boost::property_tree::ptree& tree);
    // getTmlBinaryAreas, then every entry of the list in its tree form. A tree without a list
    // after a successful read (the answer had no "tml") gives DEVICE_RESULT_NOT_VALID_DATA.
    static DeviceResult getBinaryAreaTree(ZuntWatchLink& link, boost::property_tree::ptree& tree);
    // Turns every entry of the list at "tml.BinaryDataAreas" into its tree form. Throws the
    // tree's bad-path error when there is no list.
    static void toTreeForm(boost::property_tree::ptree& tree);

    // The first entry whose "Name" equals `name`; `found` false and `tree` itself otherwise.
    static boost::property_tree::ptree& findBinaryArea(bool& found, boost::property_tree::ptree& tree,
                                                       const std::string& name);
    // A copy of that entry, or an empty tree.
    static boost::property_tree::ptree getBinaryArea(const boost::property_tree::ptree& tree,
                                                     const std::string& name);

    // The file that holds the image of the area `name` before it is written.
    static boost::filesystem::path imageFileFor(const boost::filesystem::path& dataDirectory,
                                                const std::string& name);
    // Parses an area address: decimal digits, or "0x"/"0X" and hexadecimal digits, the whole
    // text and within 32 bits. Nothing for anything else.
    static std::optional<std::uint32_t> parseAddress(const std::string& text);

    // Marks the named area for writing from `file`: the file's bytes are copied into the
    // area's image file in the data directory and "ChecksumServer" set to their checksum.
    // DEVICE_RESULT_ERROR for an unknown area, an unreadable file or one larger than the
    // area's Size; nothing is changed then.
    static DeviceResult setBinaryAreaFile(ZuntWatchLink& link, boost::property_tree::ptree& tree,
                                          const std::string& name, const std::string& file);
    // Reads the named area from the watch into `file`.
    static DeviceResult loadBinaryAreaToFile(ZuntWatchLink& link, const boost::property_tree::ptree& tree,
                                             const std::string& name, const std::string& file);
    // The list in tree form as a table (name, address, size, device checksum).
    static void printBinaryAreas(const boost::property_tree::ptree& deviceTree, std::ostream& out);
    // Bytes of the image files that marked entries name. Throws the tree's bad-path error when
    // there is no list.
    static std::uint64_t getBinarySettingsTotalSize(const boost::property_tree::ptree& areas);

    // Writes every marked area and finalises them. Every marked entry is checked first (its
    // image file, address and size); a bad one ends the save before anything is written. The
    // image files are deleted once their areas were finalised.
    static DeviceResult saveBinarySettings(ZuntWatchLink& link, boost::property_tree::ptree& areas);
    // One 11/24 finalize per marked area, for a watch without the batch finalize.
    static DeviceResult legacyFinalizeBinarySettings(ZuntWatchLink& link,
                                                     const boost::property_tree::ptree& areas);
};

} // namespace Zunt
