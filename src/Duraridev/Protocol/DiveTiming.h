// Time-outs and pauses of the ZAR and ACW dive-computer links, and where they can be shortened.
//
// Every time-out and pause of these links has its nominal value in the code that uses it. The
// library settings may scale the time-outs ("DiveTasks.timeoutPercent", default 100) and replace
// the pause that the ACW layer makes after every received packet ("DiveTasks.acwPacketPause",
// milliseconds, default 200). Library start-up installs a provider that reads the settings; tests
// install one of their own instead of sleeping for the nominal times. Without a provider, or when
// it answers "absent" for a key, the nominal values hold.
//
// Threading: the provider may be replaced and called from any thread; a call runs the provider
// outside the lock that guards its replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Duraridev
{

// Returns the value of a settings key, or nothing when it is absent or not a number.
using DiveTimingProvider = std::function<std::optional<std::uint32_t>(const std::string& key)>;

// Installs the provider; an empty function removes it.
void setDiveTimingProvider(DiveTimingProvider provider);

constexpr const char* kDiveTimeoutPercentKey = "DiveTasks.timeoutPercent";
constexpr const char* kAcwPacketPauseKey = "DiveTasks.acwPacketPause";
// The pause after every packet the ACW layer receives, in milliseconds.
constexpr std::uint32_t kAcwPacketPause = 200;

// `nominal` milliseconds scaled by the configured percentage (at least 1 millisecond).
std::uint32_t diveTimeout(std::uint32_t nominal);
// The configured ACW packet pause, else kAcwPacketPause.
std::uint32_t acwPacketPause();

} // namespace Duraridev
