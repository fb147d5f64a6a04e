// The outcome of an activity step and of every endpoint call: an HTTP status number.
#pragma once

#include <cstdint>

namespace Vivoda
{

// 0 means "the answer comes later"; every other value is an HTTP status. 417 marks a step that
// failed with an exception; 500 also stands for every error without a code of its own.
enum ReturnCode : std::int32_t {
    RC_WAIT = 0,
    RC_OK = 200,
    RC_ACCEPTED = 202,
    RC_BAD_REQUEST = 400,
    RC_UNAUTHORIZED = 401,
    RC_FORBIDDEN = 403,
    RC_NOT_FOUND = 404,
    RC_TIMEOUT = 408,
    RC_CONFLICT = 409,
    RC_EXPECTATION_FAILED = 417,
    RC_SERVER_ERROR = 500,
    RC_NOT_IMPLEMENTED = 501,
    RC_BAD_GATEWAY = 502,
    RC_UNAVAILABLE = 503,
    RC_GATEWAY_TIMEOUT = 504,
};

} // namespace Vivoda
