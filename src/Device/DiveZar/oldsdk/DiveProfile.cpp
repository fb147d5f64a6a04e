/*
 * Serialises gas mixtures and builds default profile headers. Util::ByteWriter packs each mixture
 * as little-endian u32 fields, and a fixed-size array receives the packed bytes. A new header is a
 * copy of one static header built through a private constructor. The constructor hands the three
 * series their conversion factors.
 */
#include "Device/DiveZar/oldsdk/DiveProfile.h"

#include "Common/ByteReader.h"

#include <algorithm>

namespace Tuvaro
{

namespace
{
void writeMixture(Util::ByteWriter& out, const DiveProfile::Mixture& m)
{
    // The write order is the device order: five u32 values make 20 bytes, which equals
    // Mixture::kBytes.
    out.u32le(m.m_state).u32le(m.m_oxygen).u32le(m.m_helium).u32le(m.m_po2).u32le(m.m_extra);
}

template <std::size_t N> std::array<std::uint8_t, N> toArray(const Util::ByteWriter& out)
{
    std::array<std::uint8_t, N> bytes{};
    // At most N bytes are copied. A shorter buffer leaves the remaining bytes zero, and a longer
    // one is cut off at N.
    std::copy_n(out.buffer().begin(), std::min(N, out.buffer().size()), bytes.begin());
    return bytes;
}
} // namespace

std::array<std::uint8_t, DiveProfile::Mixture::kBytes> DiveProfile::Mixture::toBytes() const
{
    Util::ByteWriter out(kBytes);
    writeMixture(out, *this);
    return toArray<kBytes>(out);
}

std::array<std::uint8_t, DiveProfile::MixtureSet::kBytes> DiveProfile::MixtureSet::toBytes() const
{
    Util::ByteWriter out(kBytes);
    // All 8 gases come first and then the 3 diluents, giving 11 x 20 = 220 bytes.
    for (const Mixture& m : m_mixtures)
        writeMixture(out, m);
    for (const Mixture& m : m_diluents)
        writeMixture(out, m);
    return toArray<kBytes>(out);
}

const DiveProfile::ProfileHeader& DiveProfile::ProfileHeader::s_equalizerHdr()
{
    // The private Zero constructor does not run the default constructor. The default constructor
    // copies this object, so building it that way would recurse. The static is built once, on
    // first use.
    static const ProfileHeader s_header{Zero{}};
    return s_header;
}

DiveProfile::ProfileHeader::ProfileHeader()
{
    *this = s_equalizerHdr();
}

// Each series receives only its own factor. Member order puts m_header first, then the depth,
// second and third series.
DiveProfile::DiveProfile(double depthFactor, double secondFactor, double thirdFactor)
    : m_depth(depthFactor), m_secondSeries(secondFactor), m_thirdSeries(thirdFactor)
{
}

DiveProfile::~DiveProfile() = default;

} // namespace Tuvaro
