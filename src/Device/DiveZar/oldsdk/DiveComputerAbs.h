// The implementation behind the legacy dive computer interface (Tuvaro::DiveComputer): one
// virtual operation per facade operation, in this slot order, and the error code of the last
// operation. The system holds no implementation; an implementation keeps this order.
#pragma once

#include "Device/DiveZar/oldsdk/DiveComputer.h"

namespace Tuvaro
{

class DiveComputerAbs
{
  public:
    virtual ~DiveComputerAbs() = default;
    virtual bool open() { return false; } // not called by the facade
    virtual const char* deviceName() const = 0;
    virtual bool close() { return false; } // not called by the facade
    virtual bool getProfileTime(DiveTime& time, unsigned profileNumber) const = 0;
    virtual bool getProfileInfo(DiveComputer::ProfileInfo& info, unsigned profileNumber) const = 0;
    virtual const DiveProfile* getProfile(unsigned profileNumber) const = 0;
    virtual bool getDeviceInfo(DiveComputer::DeviceInfo& info) const = 0;
    virtual bool getPersonalInfo(DiveComputer::PersonalInfo& info) const = 0;
    virtual bool writePersonalInfo(const DiveComputer::PersonalInfo& info) = 0;
    virtual bool getDiveHistory(DiveComputer::DiveHistory& history) const = 0;
    virtual bool getFreeDiveHistory(DiveComputer::FreeDiveHistory& history) const = 0;
    virtual bool resetDiveHistory() = 0;
    virtual bool resetFreeDiveHistory(unsigned which) = 0;
    virtual bool sleep() = 0;
    virtual bool getMixtures(DiveProfile::MixtureSet& mixtures) const = 0;
    virtual bool setMixtures(const DiveProfile::MixtureSet& mixtures) = 0;
    virtual bool getAlarmData(int alarm, DiveComputer::AlarmData& data) const = 0;
    virtual bool setAlarmData(int alarm, const DiveComputer::AlarmData& data) = 0;
    virtual bool getTissueCalcSetting(DiveComputer::TissueCalcSetting& setting) const = 0;
    virtual bool setTissueCalcSetting(const DiveComputer::TissueCalcSetting& setting) = 0;
    virtual bool getSetPoint(DiveComputer::SetPoint& setPoint) const = 0;
    virtual bool setSetPoint(const DiveComputer::SetPoint& setPoint) = 0;
    virtual bool resetDiveHistoryMaxDepth() = 0;
    virtual bool setDiveMode(int mode) = 0;
    virtual bool readMemory(void* buffer, unsigned address, unsigned length) const = 0;
    virtual bool writeMemory(unsigned address, const void* data, unsigned length) = 0;

    DiveComputer::ErrorCode getError() const { return m_error; }
    void setError(DiveComputer::ErrorCode error) const { m_error = error; }

  private:
    mutable DiveComputer::ErrorCode m_error = DiveComputer::NoError;
};

} // namespace Tuvaro
