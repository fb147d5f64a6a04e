// Where the NSP tasks get their default reply time-out ("NSPTasks.defaultTimeout", in
// milliseconds, from the library settings).
//
// The library's start-up installs a provider that reads the key from the settings at each call;
// until then, and whenever the provider answers "absent", every task uses its own default
// (5000 milliseconds for most requests, 60000 for the external-flash erase). Tests install a
// provider with small values instead of sleeping for the production time-outs.
//
// Threading: the provider may be replaced and called from any thread; a call runs the provider
// outside the lock that guards its replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace Task
{

// Returns the configured value, or nothing when the key is absent.
using TimeoutProvider = std::function<std::optional<std::uint32_t>()>;

// Installs the provider; an empty function removes it (the key then counts as absent).
void setDefaultTimeoutProvider(TimeoutProvider provider);

// The configured "NSPTasks.defaultTimeout", or nothing when it is absent.
std::optional<std::uint32_t> configuredDefaultTimeout();

// The default of most NSP requests when the key is absent.
constexpr std::uint32_t kNspDefaultTimeout = 5000;
// The default of the file read and of the display and screenshot loops.
constexpr std::uint32_t kNspFileTimeout = 2000;
// The default of one firmware data block: the device may take long to store it.
constexpr std::uint32_t kNspFirmwareDataTimeout = 120000;

// The configured value, else `fallback`.
std::uint32_t defaultTimeout(std::uint32_t fallback = kNspDefaultTimeout);

} // namespace Task
