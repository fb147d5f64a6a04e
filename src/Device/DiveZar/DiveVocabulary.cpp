/*
 * Holds the fixed word tables written into dive log trees and model settings, and two lookups that
 * turn a raw device value into one of those words. Each lookup bounds its index first, so an
 * out-of-range value gives the table's "Unknow" entry and never a read past the end.
 */
#include "Device/DiveZar/DiveVocabulary.h"

#include "Common/debug.h"

const char* const DIVEEVENTTYPES[6] = {
    "Events.Unknow", "Events.Notify", "Events.Warning", "Events.Alarm", "Events.Error", "Types",
};

const char* const DIVEEVENTTYPE[13] = {
    "Unknow",      "Mark",  "Notify",   "Notify On", "Notify Off", "Warning", "Warning On",
    "Warning Off", "Alarm", "Alarm On", "Alarm Off", "Error",      "Types",
};

const char* const DIVEEVENTNAME[44] = {
    "Unknow",
    "Custom",
    "Bookmark",
    "Lap",
    "Pause",
    "Safety Stop",
    "Mandatory Safety Stop",
    "Deep Stop",
    "Deco",
    "Ascent Speed",
    "Ceiling Broken",
    "Below Floor",
    "Dive Time",
    "Max.Depth",
    "OLF80%",
    "OLF100%",
    "Air Time",
    "RGBM Dive",
    "Increased Workload",
    "Cold Water",
    "Slow",
    "Dive Violation",
    "Mandatory Safety Stop Broken",
    "Depth",
    "Surface Time",
    "Gas Switch",
    "Gas Available",
    "PO2 High",
    "PO2 Low",
    "Tissue Level",
    "Tissue Overflow",
    "Violated Deep Stop",
    "Below Surface",
    "Wet Outside",
    "Dive Active",
    "Below Wet Activation Depth",
    "Tank Pressure",
    "Low SetPoint",
    "Automatic Low SetPoint",
    "High SetPoint",
    "Automatic High SetPoint",
    "Custom SetPoint",
    "ICD Penalty",
    "SetPoint",
};

const char* const DiveModes[11] = {
    "Unknow", "Gauge", "Free", "Air", "EAN", "Nitrox", "Mixed", "Trimix", "CCR", "CCR Nitrox", "CCR Trimix",
};

// The diluent and CCR tables differ only in the word at state 3. The first-generation table stops
// after four entries, so its "Air" sits at 3 instead of 4.
const char* const kMixtureStatesDiluent[5] = {"Off", "Primary", "Secondary", "Diluent", "Air"};
const char* const kMixtureStatesCcr[5] = {"Off", "Primary", "Secondary", "CCR", "Air"};
const char* const kMixtureStatesFirstGen[4] = {"Off", "Primary", "Secondary", "Air"};

const char* diveModeText(unsigned value, std::size_t mapCount)
{
    // Clamping keeps a larger count from indexing past the six-entry map. Example: value 4 gives
    // map entry 6, "Mixed", when mapCount is 6, but "Unknow" when mapCount is 4.
    if (mapCount > std::size(kDiveModeMap))
        mapCount = std::size(kDiveModeMap);
    int index = 0;
    if (value < mapCount)
        index = kDiveModeMap[value];
    return DiveModes[index];
}

const char* mixtureStateText(std::span<const char* const> table, unsigned state)
{
    if (state < table.size())
        return table[state];
    DBG_ERROR("Invalid mixture state %u of %zu", state, table.size());
    return DIVEEVENTNAME[0];
}
