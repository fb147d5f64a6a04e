// The codec's logging hook. Every message of the codec goes through btmlDebugOut, which hands it
// to the program's debug log with its level unchanged.
#pragma once

#include "Common/debug.h"

enum BtmlLogLevel {
    BTML_LOG_TRACE = LOG_LEVEL_TRACE,
    BTML_LOG_DEBUG = LOG_LEVEL_DEBUG,
    BTML_LOG_INFO = LOG_LEVEL_INFO,
    BTML_LOG_SUCCESS = LOG_LEVEL_SUCCESS,
    BTML_LOG_ERROR = LOG_LEVEL_ERROR,
};

// `file` names the codec unit ("libtbem/src/TmlDecoder"); the debug log accepts it and the
// line but does not print them. May be called from any thread; never throws.
void btmlDebugOut(BtmlLogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
