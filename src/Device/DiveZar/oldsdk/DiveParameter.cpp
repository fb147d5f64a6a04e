/*
 * Stores raw integer samples in a vector owned through DiveParameterImp and scales them by the
 * conversion factor only when read. atTime maps seconds to a sample index using the sample rate
 * and interpolates linearly between neighbours.
 */
#include "Device/DiveZar/oldsdk/DiveParameter.h"

#include <vector>

namespace Tuvaro
{

class DiveParameterImp
{
  public:
    explicit DiveParameterImp(double factor) : m_conversionFactor(factor) {}

    std::vector<int> m_samples;
    double m_conversionFactor;
    bool m_active = false;
    // A rate of 1 means one sample per second until setSampleRate changes it.
    unsigned m_sampleRate = 1;
};

DiveParameter::DiveParameter(double conversionFactor)
{
    // If allocation fails, m_imp stays null, and every method then returns 0 or does nothing.
    try {
        m_imp = std::make_unique<DiveParameterImp>(conversionFactor);
    } catch (...) {
        m_imp.reset();
    }
}

DiveParameter::~DiveParameter() = default;

void DiveParameter::setConversionFactor(double factor)
{
    if (m_imp)
        m_imp->m_conversionFactor = factor;
}

void DiveParameter::setSampleRate(unsigned seconds)
{
    if (m_imp)
        m_imp->m_sampleRate = seconds;
}

void DiveParameter::setActive()
{
    if (m_imp)
        m_imp->m_active = true;
}

bool DiveParameter::isActive() const
{
    return m_imp && m_imp->m_active;
}

unsigned DiveParameter::size() const
{
    return m_imp ? static_cast<unsigned>(m_imp->m_samples.size()) : 0u;
}

void DiveParameter::clear()
{
    if (m_imp)
        m_imp->m_samples.clear();
}

void DiveParameter::push_back(int rawSample)
{
    if (!m_imp)
        return;
    // A push that throws is dropped, so size() simply does not grow.
    try {
        m_imp->m_samples.push_back(rawSample);
    } catch (...) {
    }
}

double DiveParameter::at(unsigned index) const
{
    if (!m_imp || index >= m_imp->m_samples.size())
        return 0.0;
    return m_imp->m_samples[index] * m_imp->m_conversionFactor;
}

double DiveParameter::atTime(unsigned seconds) const
{
    if (!m_imp)
        return 0.0;
    // Treating a rate of 0 as 1 avoids dividing by zero.
    const unsigned r = m_imp->m_sampleRate ? m_imp->m_sampleRate : 1u;
    const unsigned n = size();
    unsigned i = seconds / r;
    // Example: n = 3, r = 2, seconds = 9 gives i = 4, which is clamped to 2, so the last sample is
    // returned.
    if (i >= n)
        i = n - 1; // wraps for an empty series, which `at` then refuses
    const double v = at(i);
    const unsigned d = seconds % r;
    if (d == 0)
        return v;
    if (n > 0 && i < n - 1) {
        const double w = at(i + 1);
        // Example: r = 4, seconds = 6 gives i = 1, d = 2, and the result is (2·v + 2·w)/4, the
        // midpoint of samples 1 and 2.
        return (double(r - d) * v + double(d) * w) / double(r);
    }
    return v;
}

} // namespace Tuvaro
