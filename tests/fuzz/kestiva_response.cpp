// The watch application commands' answer handling against arbitrary answers.
//
// Input: byte 0 picks the command; the rest is a run of answers, each a 12-byte NSP header in
// wire order followed by its data (NspTaskFuzz.h). After the run every result getter is read,
// so a record kept from a short or oversized answer is touched too.
#include "Device/Kestiva/KestivaTasks.h"

#include "tests/fuzz/NspTaskFuzz.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using namespace Task::NSP;

// Picks a task by which % 20: byte 45 gives 45 % 20 = 5, a PMemDataNextTask, and bytes 19, 39, 59
// and so on reach the default SGEE write; the write tasks get fixed arguments, so only the answers
// vary between runs.
std::unique_ptr<Task::NspTask> makeTask(std::uint8_t which, Task::TaskDevice* d)
{
    // Zero bytes for the SGEE write; static, so the storage outlives makeTask's return and every
    // task built from it.
    static const std::uint8_t data[2500] = {};
    switch (which % 20) {
    case 0:
        return std::make_unique<PMemSliceCount>(d);
    case 1:
        return std::make_unique<PMemDataCount>(d);
    case 2:
        return std::make_unique<PMemSliceBeginTask>(d);
    case 3:
        return std::make_unique<PMemSliceNextTask>(d);
    case 4:
        return std::make_unique<PMemDataBeginTask>(d);
    case 5:
        return std::make_unique<PMemDataNextTask>(d);
    case 6:
        return std::make_unique<NspTaskReadRunTimeFlag>(d);
    case 7:
        return std::make_unique<NspTaskWriteRunTimeFlag>(0x12345678, d);
    case 8:
        return std::make_unique<NspTaskReadDevSerialNumber>(d);
    case 9: {
        auto t = std::make_unique<NspTaskWriteDevSerialNumber>(d);
        t->setDevSerial("SERIAL", 6);
        return t;
    }
    case 10: {
        auto t = std::make_unique<NspTaskWritePmemRawFinalizeArray>(d);
        t->addItem(0x1000, "00112233");
        return t;
    }
    case 11:
        return std::make_unique<NspTaskReadSelfTestResults>(d);
    case 12:
        return std::make_unique<NspTaskAppGetSgeeAge>(d);
    case 13:
        return std::make_unique<NspTaskAppGetGlonassAge>(d);
    case 14:
        return std::make_unique<NspTaskDebugEventLogGet>(d);
    case 15:
        return std::make_unique<NspTaskWritePmemRawFinalizeWithChecksum>(0x40, "abcdef", d);
    case 16:
        return std::make_unique<NspTaskMarkLogsSynced>(d);
    case 17:
        return std::make_unique<NspTaskSetModeFlags>(1, d);
    case 18:
        return std::make_unique<NspTaskReadPmemRaw>(0, 3000, d);
    default:
        return std::make_unique<NspTaskWriteSgee>(data, 2500, d);
    }
}

void readResults(Task::NspTask& task)
{
    std::vector<std::uint8_t> out(4096);
    char serial[16];
    // The casts are tried in this order and only the first match is read; a task matching none of
    // them has no getter called.
    if (auto* t = dynamic_cast<PMemCountTask*>(&task))
        (void)t->getCount();
    else if (auto* next = dynamic_cast<PMemDataNextTask*>(&task))
        next->getData(out.data(), static_cast<std::uint32_t>(out.size()));
    else if (auto* flags = dynamic_cast<NspTaskReadRunTimeFlag*>(&task))
        (void)flags->getRunTimeFlag();
    else if (auto* sn = dynamic_cast<SerialNumberCommand*>(&task))
        sn->getData(serial);
    else if (auto* array = dynamic_cast<NspTaskWritePmemRawFinalizeArray*>(&task))
        (void)(array->success() + array->failedAddr() + array->item(array->itemCount() % 28).address);
    else if (auto* self = dynamic_cast<NspTaskReadSelfTestResults*>(&task))
        (void)self->getResultsStr().size();
    else if (auto* age = dynamic_cast<AgeTask*>(&task))
        age->getData(out.data(), out.size());
    else if (auto* log = dynamic_cast<NspTaskDebugEventLogGet*>(&task))
        log->getData(out.data(), static_cast<std::uint32_t>(out.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no command byte, so it is skipped.
    if (size < 1)
        return 0;
    // Every run uses the same device from NspTaskFuzz, so each task is built against it rather
    // than against a fresh one.
    std::unique_ptr<Task::NspTask> task = makeTask(data[0], &NspTaskFuzz::sharedDevice());
    // The answers start after the command byte; for a one-byte input the run of answers is empty.
    NspTaskFuzz::playAnswers(*task, {data + 1, size - 1});
    // Results are read before endTask, while the task still holds whatever the answers left
    // behind.
    readResults(*task);
    task->endTask();
    return 0;
}
