// The training-program area reader over any bytes.
#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::property_tree::ptree program;
    std::string error;
    // The result and the error text are ignored: any input may be refused, and only the read over
    // arbitrary bytes is exercised.
    WatchDataReaders::readTrainingProgram(std::span<const std::uint8_t>(data, size), program, error);
    return 0;
}
