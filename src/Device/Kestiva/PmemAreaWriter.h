// The narrow seam through which the watch-data converters write an area of a watch's persistent
// memory: the raw write (message 11, sub-id 22) and its finalize (sub-id 24). The watch device
// implements it over its command tasks; tests use a recording fake.
#pragma once

#include "Tasks/DeviceTask.h"

#include <cstdint>

namespace Kestiva
{

class PmemAreaWriter
{
  public:
    virtual ~PmemAreaWriter() = default;

    // Writes `length` bytes at `address` of the persistent memory; `data` is valid only for the
    // call. Runs on the caller's thread and returns the command's result, never throws.
    virtual Task::TaskResult writePmemRaw(std::uint32_t address, const std::uint8_t* data,
                                          std::uint32_t length) = 0;
    // Closes the area written at `address`; same contract.
    virtual Task::TaskResult writePmemRawFinalize(std::uint32_t address) = 0;
};

} // namespace Kestiva
