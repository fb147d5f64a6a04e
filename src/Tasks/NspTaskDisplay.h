// The display write of an NSP device: one row of a display image per task run (message 10,
// sub-id 2), so that every row gets a new packet number and a repeat after a time-out keeps it.
//
// Request, data size width + 3:
//   0 u8  x
//   1 u8  y               row position, cut to 8 bits
//   2 u16 width
//   4 width - 1 bytes     the row; the last byte of the row lies outside the data size
// Done on any sub-id 2 answer without error flags (no ACK needed).
#pragma once

#include "Tasks/NspTask.h"

#include <cstdint>

namespace Task::NSP
{

class WriteDisplayRow : public NspTask
{
  public:
    static constexpr int kMaxWidth = 255;

    // `row` holds `width` bytes and must outlive the task; width 1 .. kMaxWidth.
    WriteDisplayRow(const std::uint8_t* row, int x, int y, int width, TaskDevice* device);
    const char* getName() const override { return "NSP::WriteDisplay"; }

    void preparePacket(NspPacket& packet) override;
    bool processResponsePacket(NspPacket& packet) override;

  private:
    const std::uint8_t* mRow;
    int mX;
    int mY;
    int mWidth;
};

} // namespace Task::NSP
