// Readers of the watch-data images that the product only writes: the rule store, the
// training-program area and the Apps area back into trees. For the tests and the fuzz targets
// (library watchdata_test_support).
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace WatchDataReaders
{

// Reads a packed rule store (the used bytes, or the whole store) back into a rule tree:
// children "rule", each with "binarydata" children "value". False, with the reason in
// `error`, unless the header, the offset table, every rule's LRC and the end offset are
// consistent and lie within `image`; `rules` is then unchanged.
bool readRuleStore(std::span<const std::uint8_t> image, boost::property_tree::ptree& rules,
                   std::string& error);

// Reads a training-program area back: "header" (date, zone limits in percent, count) and one
// "plan" per record (day offset, activity id, id, distance, duration in minutes, intensity,
// name). False, with the reason in `error`, when the image is shorter than its header and
// records or a record's fixed bytes or name are malformed; `program` is then unchanged.
bool readTrainingProgram(std::span<const std::uint8_t> image, boost::property_tree::ptree& program,
                         std::string& error);

// Reads an Apps image (the used bytes or the whole store) back into a tree of "app" children
// with "type", "activityid", "name" and "binarydata" values. False, with the reason in `error`,
// unless the header, the offset table, every head and every data check are consistent and lie
// within `image`; `apps` is then unchanged.
bool readAppsImage(std::span<const std::uint8_t> image, boost::property_tree::ptree& apps,
                   std::string& error);

} // namespace WatchDataReaders
