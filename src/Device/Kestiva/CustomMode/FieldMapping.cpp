/*
 * Fills a two-way table of web-service display field numbers and watch field types from a fixed
 * list, and answers lookups in either direction.
 */
#include "Device/Kestiva/CustomMode/FieldMapping.h"

namespace Duraridev::Ostrel
{

namespace
{

// (service field number, device field type), in insertion order; (31, 48) is inserted twice.
const FieldMapping::Entry kEntries[] = {
    {0, 6},     {1, 33},    {2, 9},    {3, 12},   {4, 7},    {5, 23},     {6, 17},   {7, 5},    {8, 10},
    {9, 34},    {10, 27},   {11, 21},  {12, 45},  {13, 46},  {14, 47},    {15, 49},  {31, 48},  {16, 28},
    {17, 11},   {19, 13},   {20, 1},   {21, 31},  {22, 44},  {23, 65534}, {25, 29},  {31, 48},  {32, 68},
    {33, 70},   {34, 71},   {35, 72},  {36, 73},  {37, 83},  {38, 88},    {39, 84},  {40, 87},  {41, 89},
    {42, 82},   {48, 101},  {49, 100}, {50, 104}, {51, 102}, {52, 103},   {53, 105}, {54, 90},  {56, 93},
    {57, 91},   {58, 92},   {59, 94},  {60, 67},  {61, 74},  {62, 75},    {63, 76},  {64, 77},  {65, 78},
    {66, 79},   {67, 80},   {68, 106}, {69, 86},  {70, 85},  {71, 173},   {100, 51}, {101, 52}, {102, 53},
    {103, 107}, {104, 108},
};

} // namespace

FieldMapping::FieldMapping()
{
    using Pair = decltype(mMap)::value_type;
    // A refused insertion goes unchecked here; the second (31, 48) is the one insertion dropped.
    for (const Entry& e : kEntries)
        mMap.insert(Pair(e.restType, e.deviceType));
}

FieldMapping::~FieldMapping() = default;

int FieldMapping::getDeviceType(int restType) const
{
    auto it = mMap.left.find(restType);
    // Service number 23 maps to 65534, the same value as kNone, so its result cannot be told apart
    // from a missing row without restTypeExists.
    return it == mMap.left.end() ? kNone : it->second;
}

int FieldMapping::getRestType(int deviceType) const
{
    // getRestType(65534) gives 23, the one row on that device type.
    return mMap.right.at(deviceType);
}

bool FieldMapping::restTypeExists(int restType) const
{
    return mMap.left.find(restType) != mMap.left.end();
}

bool FieldMapping::deviceTypeExists(int deviceType) const
{
    return mMap.right.find(deviceType) != mMap.right.end();
}

std::span<const FieldMapping::Entry> FieldMapping::entries()
{
    // The array itself, duplicates included, so its length of 65 differs from size().
    return kEntries;
}

} // namespace Duraridev::Ostrel
