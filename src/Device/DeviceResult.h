// The result of every device operation. 0 is success, every failure is negative; the names are
// also the texts of EndDevice::getResultStr. Values outside the list read "UNKNOWN".
#pragma once

#include <cstdint>

enum DeviceResult : std::int32_t {
    DEVICE_RESULT_OK = 0,
    DEVICE_RESULT_NOT_SUPPORTED = -1,
    DEVICE_RESULT_ERROR_INVALID_LOGIN = -2,
    DEVICE_RESULT_ERROR_TIMEOUT = -3,
    DEVICE_RESULT_ERROR = -4,
    // The port under the device went away (a lost port is a lost device).
    DEVICE_RESULT_DEVICE_LOST = -5,
    DEVICE_RESULT_NOT_IMPLEMENTED = -6,
    DEVICE_RESULT_NOT_VALID_DATA = -7,
    DEVICE_RESULT_NOT_DONE = -8,
    DEVICE_RESULT_PROTOCOL_ERROR = -9,
    DEVICE_RESULT_PORT_ERROR = -10,
};
