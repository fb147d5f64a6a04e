// The ACW log header: a profile header whose every field comes from the input (little-endian
// 32-bit words in field order; missing words are 0), written into a dive log tree.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first input and reused for every later one.
    static auto device = std::make_unique<ACWDevice>(NspExtendedDeviceInfo(), nullptr);
    Util::ByteReader in(std::span<const std::uint8_t>(data, size));
    // Reads a signed little-endian 32-bit word. When fewer than 4 bytes remain it returns 0
    // without consuming them, so a 1 to 3 byte tail is ignored and later fields are zero. For
    // example, a 10-byte input sets only year and month.
    const auto next = [&in]() -> int {
        if (in.remaining() < 4)
            return 0;
        return in.i32le();
    };
    Tuvaro::DiveProfile::ProfileHeader h;
    // The declarators are initialized in order, so year takes the first word, month the second,
    // and so on.
    const int year = next(), month = next(), day = next(), hour = next(), minute = next(), second = next();
    h.m_startTime = Tuvaro::DiveTime(year, month, day, hour, minute, second);
    h.m_recordedTime = next();
    h.m_maxDepth = next();
    h.m_diveTime = next();
    h.m_sampleInterval = next();
    h.m_diveMode = next();
    h.m_numberInSeries = next();
    h.m_surfaceTime = next();
    h.m_conservatism = next();
    h.m_altitude = next();
    h.m_startPressure = next();
    h.m_o2PercentageAtStart = next();
    h.m_profileByte7 = next();
    h.m_tempAtStart = next();
    h.m_tempAtMaxDepth = next();
    h.m_tempAtEnd = next();
    h.m_endPressure = next();
    h.m_maxOlf = next();
    // Each mixture takes two words. The state is cut to 0..4 by the modulo, and the oxygen word is
    // used as an unsigned value.
    for (auto& m : h.m_mixtures.m_mixtures) {
        m.m_state = static_cast<Tuvaro::DiveProfile::Mixture::State>(static_cast<unsigned>(next()) % 5);
        m.m_oxygen = static_cast<unsigned>(next());
    }
    boost::property_tree::ptree log;
    device->ParseLogHeader(h, log);
    return 0;
}
