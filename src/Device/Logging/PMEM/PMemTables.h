// Code-to-text tables of the exercise-log records.
#pragma once

#include <cstdint>
#include <span>

namespace Logging
{
namespace PMEM
{

struct CodeText {
    int code;
    const char* text;
};

// Lap mark types: the "Type" text (null: the number stays) and the event node.
struct LapTypeRow {
    int type;
    const char* typeText;
    const char* state;
    const char* event;
};
std::span<const LapTypeRow> lapTypeTable();
std::span<const CodeText> cadenceSourceTable();
std::span<const CodeText> intervalPhaseTable();
std::span<const CodeText> intervalTargetTable();
std::span<const CodeText> intervalDurationTable();
std::span<const CodeText> catchTypeTable();
// Solution texts of bits 0-2 of the GPS navigation type.
std::span<const char* const> navSolutionTable();
// Clauses of the other navigation type bits: mask, value, text, in the order they are written.
struct NavBitRow {
    uint16_t mask;
    uint16_t value;
    const char* text;
};
std::span<const NavBitRow> navBitTable();

// The text of a code, null when the table has none.
const char* textOf(std::span<const CodeText> table, int code);

} // namespace PMEM
} // namespace Logging
