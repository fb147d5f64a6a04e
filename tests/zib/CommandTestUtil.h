// Helpers of the device command tests: a device the test owns made current without handing it
// over, and a command run with its standard output captured.
#pragma once

#include "Device/EndDevice.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace ZibTest
{

template <class D> std::shared_ptr<EndDevice> borrowed(D& device)
{
    return std::shared_ptr<EndDevice>(&device, [](EndDevice*) {});
}

struct Captured {
    int result;
    std::string out;
};

template <class F> Captured runCaptured(F f)
{
    testing::internal::CaptureStdout();
    int r = 0;
    try {
        r = f();
    } catch (const std::exception& e) {
        const std::string out = testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "the command threw " << e.what() << " after printing: " << out;
        return {-99, out};
    }
    return {r, testing::internal::GetCapturedStdout()};
}

} // namespace ZibTest
