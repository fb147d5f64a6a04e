// Shared pieces of the Duraridev fuzz targets: the debug log swallowed (every level still
// formatted, so format faults show), a deterministic re-chunking of the input, and one framing
// layer stacked between two recording layers.
#pragma once

#include "Common/debug.h"
#include "Duraridev/Protocol/ProtocolPacket.h"
#include "tests/Duraridev/LayerTestUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

namespace DuraridevFuzz
{

inline bool swallowLine(LogLevel, const char*)
{
    return false;
}

inline void quietLog()
{
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::setDebugLogCallback(&swallowLine);
}

// Splits `data` into chunks whose sizes come from a small generator seeded by `seed`
// (1 to 80 bytes, sometimes larger), so the same input always gives the same chunks.
template <typename F> void forEachChunk(std::span<const std::uint8_t> data, std::uint8_t seed, F&& f)
{
    std::uint32_t state = 0x9E3779B9u ^ seed;
    std::size_t pos = 0;
    while (pos < data.size()) {
        state = state * 1664525u + 1013904223u;
        std::size_t n = 1 + ((state >> 16) % 80);
        if ((state & 0xF) == 0)
            n = 1 + ((state >> 8) % 1500);
        if (n > data.size() - pos)
            n = data.size() - pos;
        f(data.subspan(pos, n));
        pos += n;
    }
}

// Hands `data` to `layer` from below in the chunks forEachChunk gives for `seed`. False if the
// layer refused any chunk (every chunk is still handed over).
template <typename Layer>
bool receiveChunked(Layer& layer, std::span<const std::uint8_t> data, std::uint8_t seed)
{
    bool ok = true;
    forEachChunk(data, seed, [&](std::span<const std::uint8_t> chunk) {
        Duraridev::ProtocolPacket p(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (layer.receivePacket(&p) != 0)
            ok = false;
    });
    return ok;
}

// `layer` linked between `down` (standing for the port) and `up` (the layer above); the links
// are cut when the stack goes, since linked neighbours hold each other alive.
template <typename Layer> struct FramedStack {
    template <typename... Args>
    explicit FramedStack(Args&&... args) : layer(std::make_shared<Layer>(std::forward<Args>(args)...))
    {
        Duraridev::linkLayers(down, layer);
        Duraridev::linkLayers(layer, up);
    }
    ~FramedStack() { DuraridevTest::cutLinks(down); }
    FramedStack(const FramedStack&) = delete;
    FramedStack& operator=(const FramedStack&) = delete;

    std::shared_ptr<DuraridevTest::RecordingLayer> down = std::make_shared<DuraridevTest::RecordingLayer>();
    std::shared_ptr<Layer> layer;
    std::shared_ptr<DuraridevTest::RecordingLayer> up = std::make_shared<DuraridevTest::RecordingLayer>();
};

[[noreturn]] inline void fail()
{
    std::abort();
}

} // namespace DuraridevFuzz
