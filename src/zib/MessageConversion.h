// Conversions between the three message forms: TBEM (binary), TML (XML text) and the codec's
// JSON form, and one TML query read from the current device.
//
// Every routine owns one BTML::TmlParser for the length of the call; descriptors come from a
// descriptor file (one TBEM message of descriptor chunks, as read_descriptors saves it), from
// the device, or, for decoding, from inside the TBEM file itself. Messages go to standard output;
// most are left out when `quiet` is set.
//
// Results: 0 done; -1 missing or unreadable input, or an output file that cannot be written;
// 1 the codec could not decode or match; getTml also returns a failed descriptor read's task
// result and -7 for descriptors it cannot decode. Output files are written beside the target and
// renamed into place, so a failed conversion never leaves a partial file.
#pragma once

#include <string>

int getTml(const std::string& query);
int tbem2tml(const std::string& descriptorFile, const std::string& tbemFile, const std::string& output);
int tml2tbem(const std::string& descriptorFile, const std::string& tmlFile, const std::string& output);
int tbem2json(const std::string& descriptorFile, const std::string& tbemFile, const std::string& output,
              bool split);
int json2tbem(const std::string& descriptorFile, const std::string& jsonFile, const std::string& output);
