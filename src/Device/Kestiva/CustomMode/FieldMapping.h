// The web service's display field numbers against the watch's device field types.
//
// One two-way table, both sides unique; an insertion whose either side is held is ignored
// (the table's 65 insertions hold 64 rows). Build one on the stack where it is needed.
#pragma once

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>

#include <span>

namespace Duraridev::Ostrel
{

class FieldMapping
{
  public:
    struct Entry {
        int restType;
        int deviceType;
    };
    // The device field type of service numbers without a row.
    static constexpr int kNone = 65534;

    FieldMapping();
    ~FieldMapping();

    // kNone for a number without a row.
    int getDeviceType(int restType) const;
    // Throws std::out_of_range for a device type without a row.
    int getRestType(int deviceType) const;
    bool restTypeExists(int restType) const;
    bool deviceTypeExists(int deviceType) const;
    std::size_t size() const { return mMap.size(); }

    // The insertions in their order (65).
    static std::span<const Entry> entries();

  private:
    boost::bimap<boost::bimaps::set_of<int>, boost::bimaps::set_of<int>> mMap;
};

} // namespace Duraridev::Ostrel
