// What the tests may do to a TML decoder that the product never does.
#pragma once

#include "libtbem/src/TmlDecoder.h"

namespace BTML
{

struct TmlDecoderTestSeam {
    // Places every chunk from scratch: no placement kept per descriptor, no element look-up
    // kept per placement. The text is the same, only slower; for checking those shortcuts.
    static void resolveEveryChunk(TmlDecoder& decoder) { decoder.mReuseResolutions = false; }
};

} // namespace BTML
