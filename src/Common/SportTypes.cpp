/*
 * Builds two name-to-id maps from fixed tables when a SportType is made and answers lookups in
 * both directions from them. Forward lookups are single map finds that fall back to id 1; reverse
 * lookups scan a map in name order, so when several names share an id the bytewise smallest one
 * wins.
 */
#include "Common/SportTypes.h"

#include <iterator>

namespace Sports
{

namespace
{

// Activity names by id 1..99; ids without a sport are null here and get "UNDEFINED<id>".
// Ids are stored in device logs and sent to the web service: never renumber.
const char* const kActivityNames[] = {
    "Not Specified Sport", // 1
    "Multisport",
    "Run",
    "Cycling",
    "Mountain Biking",
    "Swimming",
    nullptr, // 7
    "Skating",
    "Aerobics",
    "Yoga Pilates", // 10
    "Trekking",
    "Walking",
    "Sailing",
    "Kayaking",
    "Rowing", // 15
    "Climbing",
    "Indoor Cycling",
    "Circuit Training",
    "Triathlon",
    "Alpine Skiing", // 20
    "Snowboarding",
    "Crosscountry Skiing",
    "Weight Training",
    "Basketball",
    "Soccer", // 25
    "Ice Hockey",
    "Volleyball",
    "Football",
    "Softball",
    "Cheerleading", // 30
    "Baseball",
    nullptr, // 32
    "Tennis",
    "Badminton",
    "Table Tennis", // 35
    "Racquet Ball",
    "Squash",
    "Combat Sport",
    "Boxing",
    "Floorball", // 40
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // 41..50
    "Scuba Diving",
    "Free Diving",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // 53..60
    "Adventure Racing",
    "Bowling",
    "Cricket",
    "Crosstrainer",
    "Dancing", // 65
    "Golf",
    "Gymnastics",
    "Handball",
    "Horseback Riding",
    "Ice Skating", // 70
    "Indoor Rowing",
    "Canoeing",
    "Motorsports",
    "Mountaineering",
    "Orienteering", // 75
    "Rugby",
    nullptr, // 77
    "Ski Touring",
    "Stretching",
    "Telemark Skiing", // 80
    "Track And Field",
    "Trail Running",
    "Openwater Swimming",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // 84..91
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // 92..99
};

// Names that share an id with a placeholder.
const std::pair<const char*, int> kExtraActivities[] = {{"Hiking", 96}, {"Fishing", 97}, {"Hunting", 98}};

// Style ids start at 0, unlike activities; lookup's fallback of 1 still applies to them.
const std::pair<const char*, int> kSwimmingStyles[] = {
    {"Other", 0}, {"Butterfly", 1}, {"Backstroke", 2}, {"Breaststroke", 3}, {"Freestyle", 4}, {"Drill", 5}};

// Shared by both maps, so an unknown name gives 1 for activities and styles alike.
int lookup(const std::map<std::string, int>& map, const std::string& name)
{
    const auto it = map.find(name);
    return it == map.end() ? 1 : it->second;
}

// Linear scan in key order. Ids 96 to 98 carry two names each, such as "UNDEFINED96" and "Hiking";
// 'H' sorts before 'U', so the real name is returned.
const std::string& reverseLookup(const std::map<std::string, int>& map, int id)
{
    for (const auto& [name, value] : map)
        if (value == id)
            return name;
    // The constructor fills both maps, so begin() always points at an element here.
    return map.begin()->first;
}

} // namespace

SportType::SportType()
{
    // Index id - 1 holds the name of id, so the table must cover exactly ids 1 to 99.
    static_assert(std::size(kActivityNames) == 99);
    for (int id = 1; id <= 99; ++id) {
        const char* name = kActivityNames[id - 1];
        // Unnamed ids get a generated name, so every id from 1 to 99 has at least one entry for
        // reverse lookups.
        mActivities.emplace(name ? std::string(name) : "UNDEFINED" + std::to_string(id), id);
    }
    // Keys are names, so these entries sit beside the UNDEFINED entries for the same ids rather
    // than replacing them.
    for (const auto& [name, id] : kExtraActivities)
        mActivities.emplace(name, id);
    for (const auto& [name, id] : kSwimmingStyles)
        mSwimmingStyles.emplace(name, id);
}

SportType::~SportType() = default;

int SportType::getActivityIdByStr(const std::string& name) const
{
    return lookup(mActivities, name);
}

int SportType::getSwimmingIdByStr(const std::string& name) const
{
    return lookup(mSwimmingStyles, name);
}

const std::string& SportType::getActivityStrById(int id) const
{
    return reverseLookup(mActivities, id);
}

const std::string& SportType::getSwimmingStrById(int id) const
{
    return reverseLookup(mSwimmingStyles, id);
}

} // namespace Sports
