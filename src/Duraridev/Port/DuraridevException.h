// The communication layer's exceptions.
#pragma once

#include "Common/Exceptions.h"

#include <string>
#include <utility>

class DuraridevException : public VermilaException
{
  public:
    explicit DuraridevException(std::string message) : VermilaException(std::move(message)) {}
    DuraridevException(const DuraridevException&) = default;
};

namespace Duraridev
{

class UsbDriver;

// A USB driver could not open its device. Keeps the failing driver's address (the object is
// being destroyed when the exception leaves its constructor: an identity, never dereferenced).
class UsbDriverException : public DuraridevException
{
  public:
    explicit UsbDriverException(const UsbDriver* driver)
        : DuraridevException("usb driver exception"), mpDriver(driver)
    {
    }
    UsbDriverException(const UsbDriverException&) = default;

    const UsbDriver* getDriver() const { return mpDriver; }

  private:
    const UsbDriver* mpDriver;
};

} // namespace Duraridev
