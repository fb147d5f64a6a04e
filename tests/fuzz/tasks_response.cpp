// Every NSP task's answer handling against arbitrary answers.
//
// Input: byte 0 picks the task; the rest is a run of answers, each a 12-byte NSP header in
// wire order followed by its data (as many bytes as the header announces, cut to what the
// input still holds and to the 1044-byte data area). Each answer goes through the base's
// processPacket (packet numbers, error flags) and straight to processResponsePacket.
#include "Tasks/NspTaskQuery.h"
#include "Tasks/NspTaskReadMemory.h"
#include "Tasks/NspTaskSession.h"

#include "tests/fuzz/NspTaskFuzz.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{

// Gives the chunked tasks the state their run loop sets up before answers arrive.
class FuzzRead : public Task::NSP::ReadMemory
{
  public:
    FuzzRead(Task::TaskDevice* d) : ReadMemory(NSP_MSG_ID_EEPROM, 0x100, 3000, d) { mChunkSize = 1024; }
};
class FuzzWrite : public Task::NSP::WriteMemory
{
  public:
    FuzzWrite(Task::TaskDevice* d, const std::uint8_t* data)
        : WriteMemory(NSP_MSG_ID_EXT_FLASH, 0x100, data, 2500, d)
    {
        mChunkSize = 1024;
        mWriteRemaining = mInBufferSize;
    }
};

std::unique_ptr<Task::NspTask> makeTask(std::uint8_t which, Task::TaskDevice* d)
{
    using namespace Task::NSP;
    static const std::uint8_t login[16] = {};
    static const std::uint8_t data[2500] = {};
    switch (which % 16) {
    case 0:
        return std::make_unique<QueryDevice>(d);
    case 1:
        return std::make_unique<Login>(login, d);
    case 2:
        return std::make_unique<Logout>(d);
    case 3:
        return std::make_unique<IsAlive>(d);
    case 4:
        return std::make_unique<SystemReset>(d);
    case 5:
        return std::make_unique<SystemUpdateMode>(d);
    case 6:
        return std::make_unique<SetTime>(boost::posix_time::time_duration(1, 2, 3), d);
    case 7:
        return std::make_unique<GetTime>(d);
    case 8:
        return std::make_unique<SetDate>(boost::gregorian::date(2020, 1, 2), d);
    case 9:
        return std::make_unique<GetDate>(d);
    case 10:
        return std::make_unique<GetBatteryStatus>(d);
    case 11:
        return std::make_unique<AppStatus>(NSP_MSG_ID_APP_CUSTOM, static_cast<NspMsgSubId>(38), d);
    case 12:
        return std::make_unique<FuzzRead>(d);
    case 13:
        return std::make_unique<FuzzWrite>(d, data);
    case 14:
        return std::make_unique<EraseExtFlash>(0, 0xFFFFFFFF, d);
    default:
        return std::make_unique<SystemStartApp>(d);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::unique_ptr<Task::NspTask> task = makeTask(data[0], &NspTaskFuzz::sharedDevice());
    NspTaskFuzz::playAnswers(*task, {data + 1, size - 1});
    task->endTask();
    return 0;
}
