// The words of the dive log trees: event kind paths, event kinds, event names, dive modes and
// the models' gas-state names. Every table is constant, complete before any dive code runs and
// read by index only; each reader checks its index against its own map or range first. The
// texts are written into the trees exactly as they stand ("Unknow" included).
#pragma once

#include <cstddef>
#include <span>

// The tree path, relative to a sample, under which an event's subtree is added. Entries 1 to 4
// are two components ("Events", then the kind); 0 and the closing 5 are never selected.
extern const char* const DIVEEVENTTYPES[6];
// Event kinds with their on and off forms. Nothing selects from it.
extern const char* const DIVEEVENTTYPE[13];
// Event names, the value of an event's "Type". "Max.Depth" is one value, never a path.
extern const char* const DIVEEVENTNAME[44];
// Dive modes, the value of a header's "Diving.DiveMode".
extern const char* const DiveModes[11];

// The dive-mode maps of the log-header readers are prefixes of this one sequence: a device's
// dive mode value 0..5 gives the DiveModes index 3 "Air", 4 "EAN", 1 "Gauge", 2 "Free",
// 6 "Mixed", 8 "CCR".
inline constexpr int kDiveModeMap[6] = {3, 4, 1, 2, 6, 8};

// The DiveModes text of a device dive mode value for a reader that maps the first `mapCount`
// values of kDiveModeMap (6, 5, 4 or 3); "Unknow" for a value outside that prefix.
const char* diveModeText(unsigned value, std::size_t mapCount);

// The three contents of the models' `mixtureStates` tables, indexed by a gas's stored state.
// Upgrade-generation models with diluents and Zantro: 3 is "Diluent".
extern const char* const kMixtureStatesDiluent[5];
// Vk2e, Vk2r and the second-generation big models: 3 is "CCR".
extern const char* const kMixtureStatesCcr[5];
// Vk2 and the first generation: four entries, 3 is "Air".
extern const char* const kMixtureStatesFirstGen[4];

// The text of a stored mixture state in a model's table. A state at or beyond the table's
// count gives "Unknow" and an ERROR line, never a read past the table.
const char* mixtureStateText(std::span<const char* const> table, unsigned state);
