/*
 * Indexes each Logs list by its entries' LogTime text and by the parsed time, so find needs no
 * scan; lists are keyed by the address of their tree. index rebuilds a list through add, and
 * appended and erasing patch it as the caller edits the tree. A list remembers its length when it
 * was indexed, and any mismatch marks it to be indexed afresh on the next find.
 */
#include "Storage/LogTimeIndex.h"

#include "Common/TimeText.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <limits>

namespace Vermila::StorageFiles
{

using boost::property_tree::ptree;

std::optional<std::int64_t> logTimeTicks(const std::string& text)
{
    const std::optional<boost::posix_time::ptime> time = Util::TryStringToTime(text);
    if (!time)
        return std::nullopt;
    // ticks() counts the difference from the epoch in the duration's resolution; a time before
    // 1970 gives a negative count.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (*time - epoch).ticks();
}

namespace
{

// Removes the slots whose entry node is `entry` under `key`, and erases the key itself once no
// slot is left, so the map never holds an empty key.
template <typename Map, typename Key> void dropSlot(Map& map, const Key& key, const ptree* entry)
{
    const auto it = map.find(key);
    if (it == map.end())
        return;
    auto& slots = it->second;
    slots.erase(std::remove_if(slots.begin(), slots.end(),
                               [entry](const auto& s) { return &s.entry->second == entry; }),
                slots.end());
    if (slots.empty())
        map.erase(it);
}

} // namespace

// Parses again only when the text differs from the last one asked for; a text that does not read
// as a time is remembered as none too.
std::optional<std::int64_t> LogTimeIndex::ticksOf(const std::string& text)
{
    if (text != mLastText) {
        mLastTicks = logTimeTicks(text);
        mLastText = text;
    }
    return mLastTicks;
}

void LogTimeIndex::add(List& list, ptree::iterator entry)
{
    const Slot slot{list.nextOrder++, entry};
    const auto time = entry->second.get_child_optional("LogTime");
    Keys keys{nullptr, std::nullopt};
    if (!time) {
        list.withoutLogTime.push_back(slot);
    } else {
        // try_emplace keeps the existing key for a repeated text, and keys of a node-based map
        // keep their address, which keys.text relies on.
        const auto text = list.byText.try_emplace(time->data()).first;
        text->second.push_back(slot);
        keys.text = &text->first;
        keys.ticks = ticksOf(text->first);
        if (keys.ticks)
            list.byTicks[*keys.ticks].push_back(slot);
    }
    list.keys[&entry->second] = keys;
}

void LogTimeIndex::index(List& list, ptree& logs)
{
    list = List();
    for (auto it = logs.begin(); it != logs.end(); ++it)
        add(list, it);
    list.size = logs.size();
}

ptree::iterator LogTimeIndex::find(ptree& logs, const std::string& logTime, bool withLogTimeOnly)
{
    List& list = mLists[&logs];
    // A List created here for a tree never searched has size 0, so an empty tree is not indexed;
    // any other tree is indexed on its first search.
    if (list.size != logs.size() || list.keys.size() != logs.size())
        index(list, logs);
    const Slot* best = nullptr;
    // Keeps the slot with the lowest order over the candidate lists. With "…T10:20:30.000" at
    // order 0 and "…T10:20:30" at order 3, a search for "…T10:20:30" finds order 3 by text and
    // order 0 by time, and returns order 0.
    const auto consider = [&best](const auto& slots) {
        if (!slots.empty() && (!best || slots.front().order < best->order))
            best = &slots.front();
    };
    if (const auto it = list.byText.find(logTime); it != list.byText.end())
        consider(it->second);
    if (const auto ticks = ticksOf(logTime)) {
        if (const auto it = list.byTicks.find(*ticks); it != list.byTicks.end())
            consider(it->second);
    }
    // Only an empty search text also looks at entries without LogTime.
    if (logTime.empty() && !withLogTimeOnly)
        consider(list.withoutLogTime);
    return best ? best->entry : logs.end();
}

void LogTimeIndex::appended(ptree& logs, ptree::iterator entry)
{
    const auto it = mLists.find(&logs);
    if (it == mLists.end())
        return;
    List& list = it->second;
    // The list is patched only when the tree grew by exactly this entry since it was last indexed;
    // otherwise it is marked stale.
    if (list.size + 1 != logs.size()) {
        list.size = std::numeric_limits<std::size_t>::max(); // indexed afresh on the next look-up
        return;
    }
    add(list, entry);
    list.size = logs.size();
}

void LogTimeIndex::erasing(ptree& logs, ptree::iterator entry)
{
    const auto it = mLists.find(&logs);
    if (it == mLists.end())
        return;
    List& list = it->second;
    const auto keys = list.keys.find(&entry->second);
    if (list.size != logs.size() || keys == list.keys.end()) {
        list.size = std::numeric_limits<std::size_t>::max();
        return;
    }
    const ptree* node = &entry->second;
    if (!keys->second.text) {
        auto& slots = list.withoutLogTime;
        slots.erase(std::remove_if(slots.begin(), slots.end(),
                                   [node](const Slot& s) { return &s.entry->second == node; }),
                    slots.end());
    } else {
        if (keys->second.ticks)
            dropSlot(list.byTicks, *keys->second.ticks, node);
        // Last: dropping the entry's last slot of its text takes the key `text` points at.
        dropSlot(list.byText, *keys->second.text, node);
    }
    list.keys.erase(keys);
    // The entry is still in the tree, so its length after the erasure is one less.
    list.size = logs.size() - 1;
}

} // namespace Vermila::StorageFiles
