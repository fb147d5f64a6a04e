// `Tuvaro::DiveParameter`: one sample series of a dive profile. Raw samples in the device's
// unit, one per sample interval from time 0; every read multiplies by the conversion factor.
// The storage is an owned `DiveParameterImp`; without it the series is empty and every setter
// does nothing. One thread at a time.
#pragma once

#include <memory>

namespace Tuvaro
{

class DiveParameterImp;

class DiveParameter
{
  public:
    explicit DiveParameter(double conversionFactor);
    ~DiveParameter();
    DiveParameter(const DiveParameter&) = delete;
    DiveParameter& operator=(const DiveParameter&) = delete;

    void setConversionFactor(double factor);
    void setSampleRate(unsigned seconds);
    // Marks the series as holding recorded data; nothing clears the mark.
    void setActive();
    bool isActive() const;
    unsigned size() const;
    // Removes the samples; factor, rate and the active mark stay.
    void clear();
    void push_back(int rawSample);
    // Raw sample x factor; 0.0 past the end.
    double at(unsigned index) const;
    // The value `seconds` after the start: linear between samples, the last sample at and past
    // the end, 0.0 for an empty series; a rate of 0 counts as 1.
    double atTime(unsigned seconds) const;

  private:
    std::unique_ptr<DiveParameterImp> m_imp;
};

} // namespace Tuvaro
