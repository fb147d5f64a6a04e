// Rules of the watch models that both the device classes and the web-service client apply, kept
// here so that the device layer need not reach into the web-service layer: the byte rule and the
// field size of point-of-interest names, and whether a model takes its custom modes as markup.
// Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace WatchRules
{

// True when every byte is allowed: printable ASCII without #$&*;<=>@[\]^_`{|}~, the lead bytes
// C2 and C3 anywhere, and after them the continuation bytes of the Latin-1 letters and a few
// signs. Only the byte just before counts; the empty text is valid.
bool isValidPOIName(const std::string& name);

// Size of the Zunt watches' point-of-interest name field, terminator included: 16 for every
// software version. Two names are the same waypoint on the watch when they agree in the bytes
// that fit.
std::size_t poiBufferSize(const std::string& softwareVersion);
// The first poiBufferSize(softwareVersion) - 1 bytes of `name` (the whole name when shorter).
std::string getShortPoiName(const std::string& softwareVersion, const std::string& name);

// Whether a watch model with this firmware takes its custom modes as markup: no model does.
bool supportsTmlCustomModes(const std::string& model, const std::string& firmwareVersion);

} // namespace WatchRules
