// What the ZAR and ACW dive-computer simulators share: the EEPROM and RAM images, the fault
// rules with the count of requests by command byte, and how the rules that fire change an
// answer (applyDiveFaults, DiveSimFaults.h).
//
// Threading: every public member may be called from any thread; one mutex guards the state of
// the device, the derived models' included.
#pragma once

#include "tests/sim/DiveSimFaults.h"
#include "tests/sim/DiveSimPty.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Sim
{

// Bytes of a pseudo-random image (SplitMix64 from `seed`), the same stream the NSP simulator
// uses for its images.
std::vector<std::uint8_t> diveSimImage(std::uint32_t size, std::uint64_t seed);
// Writes bytes to a file through a temporary beside it; throws std::runtime_error on failure.
void diveSimSave(const std::vector<std::uint8_t>& bytes, const std::string& path);

class DiveSimDevice : public DiveSimModel
{
  public:
    std::vector<std::uint8_t> eeprom() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEeprom;
    }
    std::vector<std::uint8_t> ram() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRam;
    }
    // Writes the EEPROM image to a file (for cmp); throws std::runtime_error on failure.
    void saveEeprom(const std::string& path) const { diveSimSave(eeprom(), path); }
    void setFaults(std::vector<DiveFaultRule> rules)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFaults.set(std::move(rules));
    }
    // Requests received, by command byte.
    std::size_t requestCount(std::uint8_t command) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mCounts.find(command);
        return it == mCounts.end() ? 0 : it->second;
    }

  protected:
    DiveSimDevice(std::vector<std::uint8_t> eepromImage, std::vector<std::uint8_t> ramImage)
        : mEeprom(std::move(eepromImage)), mRam(std::move(ramImage))
    {
    }
    // Counts a request and returns the rules that fire on it. mMutex held.
    std::vector<DiveFaultRule> countAndFire(std::uint8_t command)
    {
        ++mCounts[command];
        return mFaults.fire(command);
    }

    mutable std::mutex mMutex;
    std::vector<std::uint8_t> mEeprom;
    std::vector<std::uint8_t> mRam;

  private:
    DiveFaults mFaults;
    std::map<std::uint8_t, std::size_t> mCounts;
};

} // namespace Sim
