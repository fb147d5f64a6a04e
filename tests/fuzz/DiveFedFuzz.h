// Shared by the fuzz targets of the dive computers' settings, history, plan and mixture readers:
// a real model class whose device accessors answer from the fuzz input instead of a device link.
// Every read takes one status byte (odd: the read fails and the caller's buffer stays as it
// was), then the bytes it asks for (past the end of the answers: zeros); every write takes one
// status byte (odd: the write fails). The rest of an input is a document given to the save.
#pragma once

#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Device/DeviceResult.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

namespace DiveFedFuzz
{

// The device's answers, taken in the order the model asks.
struct Answers {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    std::uint8_t next() { return at < size ? data[at++] : 0; }
    DeviceResult read(std::uint8_t* out, std::uint32_t length)
    {
        if (next() & 1)
            return DEVICE_RESULT_ERROR;
        for (std::uint32_t i = 0; i < length; ++i)
            out[i] = next();
        return DEVICE_RESULT_OK;
    }
    DeviceResult write() { return (next() & 1) ? DEVICE_RESULT_ERROR : DEVICE_RESULT_OK; }
};

inline void quiet()
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
}

// Input layout: byte 0 picks (the target says what), bytes 1 and 2 the count n of answer bytes
// (little-endian), then n answer bytes, then the document text.
struct Input {
    std::uint8_t pick = 0;
    Answers answers;
    std::string document;
};

inline bool split(const std::uint8_t* data, std::size_t size, Input& input)
{
    if (size < 3)
        return false;
    input.pick = data[0];
    std::size_t n = std::size_t(data[1]) | std::size_t(data[2]) << 8;
    if (n > size - 3)
        n = size - 3;
    input.answers = Answers{data + 3, n, 0};
    input.document.assign(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);
    return true;
}

// The document as the front end reads a settings or plans file; false when it does not read.
inline bool readDocument(const std::string& text, boost::property_tree::ptree& tree)
{
    try {
        std::istringstream in(text);
        Util::readXml(in, tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs a save the way the front end does: the tree's exceptions are the save's failure.
template <class F> void guarded(F operation)
{
    try {
        operation();
    } catch (const std::exception&) {
    }
}

} // namespace DiveFedFuzz
