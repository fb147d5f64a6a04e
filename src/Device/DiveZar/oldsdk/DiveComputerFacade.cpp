// Tuvaro::DiveComputer: the legacy facade over a DiveComputerAbs.
#include "Device/DiveZar/oldsdk/DiveComputer.h"
#include "Device/DiveZar/oldsdk/DiveComputerAbs.h"

namespace Tuvaro
{

namespace
{

// No implementation: false at once. Otherwise the error code is cleared and `call` (which
// resets the output and forwards) runs; any exception is a false.
template <class Imp, class Call> bool forward(Imp* imp, Call&& call)
{
    // With no implementation, outputs are left untouched and getError() reports the facade's own
    // m_error.
    if (!imp)
        return false;
    try {
        // Clearing before the call means getError() reflects only this operation, whatever the
        // implementation sets during it.
        imp->setError(DiveComputer::NoError);
        return call(*imp);
    } catch (...) {
        // An exception is swallowed. The error code keeps whatever the implementation set before
        // throwing, or NoError if it set nothing.
        return false;
    }
}

} // namespace

// Both arguments are ignored. Every operation returns false, and deviceName() returns "", until
// attach() installs an implementation.
DiveComputer::DiveComputer(int, const char*) {}

DiveComputer::~DiveComputer() = default;

void DiveComputer::attach(std::unique_ptr<DiveComputerAbs> imp)
{
    // The previous implementation is destroyed here. Passing null detaches it, and every operation
    // then fails at once.
    m_imp = std::move(imp);
}

DiveComputer::ErrorCode DiveComputer::getError() const
{
    // With an implementation attached, its error is reported and the facade's own m_error is not
    // consulted.
    return m_imp ? m_imp->getError() : m_error;
}

const char* DiveComputer::deviceName() const
{
    // deviceName bypasses forward, so it does not clear the error code. It never returns null: a
    // missing implementation, a null name or an exception all give "".
    if (!m_imp)
        return "";
    try {
        const char* name = m_imp->deviceName();
        return name ? name : "";
    } catch (...) {
        return "";
    }
}

bool DiveComputer::getProfileTime(DiveTime& time, unsigned n) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        // The output is reset before forwarding, so a failed read leaves a default DiveTime rather
        // than the caller's earlier value. The other getters that reset their output work the same
        // way.
        time = DiveTime();
        return imp.getProfileTime(time, n);
    });
}

bool DiveComputer::getProfileInfo(ProfileInfo& info, unsigned n) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        info = ProfileInfo();
        return imp.getProfileInfo(info, n);
    });
}

const DiveProfile* DiveComputer::getProfile(unsigned n) const
{
    // nullptr is the result when there is no implementation, when the implementation returns null,
    // or when getProfile throws, because the assignment never happens in that case.
    const DiveProfile* profile = nullptr;
    forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        profile = imp.getProfile(n);
        // The boolean only satisfies forward's signature and is discarded; the pointer is the
        // result.
        return profile != nullptr;
    });
    return profile;
}

bool DiveComputer::getDeviceInfo(DeviceInfo& info) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        info = DeviceInfo();
        return imp.getDeviceInfo(info);
    });
}

bool DiveComputer::getPersonalInfo(PersonalInfo& info) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        info = PersonalInfo("");
        return imp.getPersonalInfo(info);
    });
}

bool DiveComputer::writePersonalInfo(const PersonalInfo& info)
{
    // Setters pass their input straight through; nothing is validated at this layer.
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.writePersonalInfo(info); });
}

bool DiveComputer::getDiveHistory(DiveHistory& history) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        history = DiveHistory();
        return imp.getDiveHistory(history);
    });
}

bool DiveComputer::getFreeDiveHistory(FreeDiveHistory& history) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) {
        history = FreeDiveHistory();
        return imp.getFreeDiveHistory(history);
    });
}

bool DiveComputer::resetDiveHistory()
{
    // Reset and mode operations take no output. Success is purely the implementation's return
    // value.
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.resetDiveHistory(); });
}

bool DiveComputer::resetFreeDiveHistory(unsigned which)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.resetFreeDiveHistory(which); });
}

bool DiveComputer::resetDiveHistoryMaxDepth()
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.resetDiveHistoryMaxDepth(); });
}

bool DiveComputer::setDiveMode(int mode)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.setDiveMode(mode); });
}

bool DiveComputer::sleep()
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.sleep(); });
}

bool DiveComputer::getMixtures(DiveProfile::MixtureSet& mixtures) const
{
    // Unlike the profile and info getters, this getter does not reset its output. After a failure,
    // mixtures holds whatever the caller or the implementation left in it. The same holds for the
    // alarm, tissue, set-point and memory reads.
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) { return imp.getMixtures(mixtures); });
}

bool DiveComputer::setMixtures(const DiveProfile::MixtureSet& mixtures)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.setMixtures(mixtures); });
}

bool DiveComputer::getAlarmData(int alarm, AlarmData& data) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) { return imp.getAlarmData(alarm, data); });
}

bool DiveComputer::setAlarmData(int alarm, const AlarmData& data)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.setAlarmData(alarm, data); });
}

bool DiveComputer::getTissueCalcSetting(TissueCalcSetting& setting) const
{
    return forward(m_imp.get(),
                   [&](const DiveComputerAbs& imp) { return imp.getTissueCalcSetting(setting); });
}

bool DiveComputer::setTissueCalcSetting(const TissueCalcSetting& setting)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.setTissueCalcSetting(setting); });
}

bool DiveComputer::getSetPoint(SetPoint& setPoint) const
{
    return forward(m_imp.get(), [&](const DiveComputerAbs& imp) { return imp.getSetPoint(setPoint); });
}

bool DiveComputer::setSetPoint(const SetPoint& setPoint)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.setSetPoint(setPoint); });
}

bool DiveComputer::readMemory(void* buffer, unsigned address, unsigned length) const
{
    // buffer, address and length are forwarded unchecked, so the implementation alone bounds the
    // access.
    return forward(m_imp.get(),
                   [&](const DiveComputerAbs& imp) { return imp.readMemory(buffer, address, length); });
}

bool DiveComputer::writeMemory(unsigned address, const void* data, unsigned length)
{
    return forward(m_imp.get(), [&](DiveComputerAbs& imp) { return imp.writeMemory(address, data, length); });
}

} // namespace Tuvaro
