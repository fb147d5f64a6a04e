// The log library's look-up of log entries by "LogTime": for each "Logs" list of the index, its
// entries by exact text and by point in time. Each stored text is parsed once, when its entry is
// indexed; a look-up parses only the text it is asked for.
//
// Two log times match when their texts are equal, or when both read as times
// (Util::TryStringToTime) and are the same point in time ("...T10:20:30.000" is "...T10:20:30").
// Of several matching entries the first in list order is found.
//
// A list is indexed when it is first searched. The library reports every entry it appends or
// erases (appended, erasing) and drops the whole index when lists are replaced or destroyed
// (clear: the index file loaded, a device record removed). A list whose length differs from
// the one indexed is indexed afresh before it is searched. Not thread-safe: the library's mutex
// guards it with the index tree.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vermila::StorageFiles
{

// The point in time of a log time text in microseconds since 1970-01-01T00:00:00; none when the
// text does not read as a time.
std::optional<std::int64_t> logTimeTicks(const std::string& text);

class LogTimeIndex
{
  public:
    using ptree = boost::property_tree::ptree;

    // The first child of `logs` (any key) whose "LogTime" matches `logTime`; logs.end() when none.
    // A child without "LogTime" counts as one with the empty text unless `withLogTimeOnly`.
    ptree::iterator find(ptree& logs, const std::string& logTime, bool withLogTimeOnly = false);
    // `entry` has just been appended to `logs`.
    void appended(ptree& logs, ptree::iterator entry);
    // `entry` of `logs` is about to be erased.
    void erasing(ptree& logs, ptree::iterator entry);
    // Forgets every list; for when lists are replaced or destroyed.
    void clear() { mLists.clear(); }

  private:
    // An indexed entry; `order` grows with the entry's place in its list.
    struct Slot {
        std::uint64_t order;
        ptree::iterator entry;
    };
    // The entries of one key, in list order: nearly always one, kept without an allocation.
    using Slots = boost::container::small_vector<Slot, 1>;
    struct Keys {
        const std::string* text; // the entry's key in byText; none without "LogTime"
        std::optional<std::int64_t> ticks;
    };
    struct List {
        std::size_t size = 0; // the list's length when indexed; a different length re-indexes
        std::uint64_t nextOrder = 0;
        std::unordered_map<std::string, Slots> byText;
        std::unordered_map<std::int64_t, Slots> byTicks;
        std::vector<Slot> withoutLogTime;
        std::unordered_map<const ptree*, Keys> keys;
    };

    void add(List& list, ptree::iterator entry);
    void index(List& list, ptree& logs);
    // logTimeTicks(text), remembered for the last text: an entry is usually appended right after
    // a look-up of its own time.
    std::optional<std::int64_t> ticksOf(const std::string& text);

    std::unordered_map<const ptree*, List> mLists;
    std::optional<std::string> mLastText;
    std::optional<std::int64_t> mLastTicks;
};

} // namespace Vermila::StorageFiles
