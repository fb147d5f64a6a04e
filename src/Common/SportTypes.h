// Activity and swimming-style names and their ids, as device logs, settings and the web
// service use them.
//
// A SportType is built complete by its constructor and never changes; build one on the stack
// for the conversion at hand. Returned names are references into the object: copy them before
// it goes. Several threads may read one object.
#pragma once

#include <map>
#include <string>

namespace Sports
{

class SportType
{
  public:
    SportType();
    ~SportType();

    // Exact, case-sensitive lookups; an unknown name gives 1 ("Not Specified Sport" for
    // activities, "Butterfly" for styles, not 0 "Other").
    int getActivityIdByStr(const std::string& name) const;
    int getSwimmingIdByStr(const std::string& name) const;

    // The first name in name order (bytewise) with the id, else the first name of the map:
    // ids 96, 97, 98 give "Hiking", "Fishing", "Hunting"; an unknown activity id gives
    // "Adventure Racing", an unknown style id "Backstroke".
    const std::string& getActivityStrById(int id) const;
    const std::string& getSwimmingStrById(int id) const;

    // Both maps, for callers that list them.
    const std::map<std::string, int>& activities() const { return mActivities; }
    const std::map<std::string, int>& swimmingStyles() const { return mSwimmingStyles; }

  private:
    std::map<std::string, int> mActivities;
    std::map<std::string, int> mSwimmingStyles;
};

} // namespace Sports
