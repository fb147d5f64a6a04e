// The NSP file-system sector commands' answer handling against arbitrary answers.
//
// Input: byte 0 picks the task (mount, sector read, sparse read, sector write); the rest is a
// run of answers, each a 12-byte NSP header in wire order followed by its data (as many bytes
// as the header announces, cut to what the input still holds and to the 1044-byte data area).
// Odd packet numbers go through the base's processPacket, even ones straight to
// processResponsePacket.
#include "Tasks/NspFsSectorTasks.h"

#include "tests/fuzz/NspTaskFuzz.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{

std::unique_ptr<Task::NspTask> makeTask(std::uint8_t which, Task::TaskDevice* d)
{
    using namespace Task::NSP;
    static const std::uint8_t data[600] = {1, 2, 3};
    switch (which % 4) {
    case 0:
        return std::make_unique<FilesystemMount>(1, d);
    case 1:
        return std::make_unique<FilesystemSectorRead>(0, 5, d);
    case 2:
        return std::make_unique<FilesystemSparseSectorRead>(0, 5, d);
    default:
        return std::make_unique<FilesystemSectorWrite>(0, 5, data, sizeof data, d);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::unique_ptr<Task::NspTask> task = makeTask(data[0], &NspTaskFuzz::sharedDevice());
    NspTaskFuzz::playAnswers(*task, {data + 1, size - 1});
    if (auto* sparse = dynamic_cast<Task::NSP::FilesystemSparseSectorRead*>(task.get())) {
        std::uint8_t sector[512];
        sparse->getData(sector, sizeof sector);
    }
    task->endTask();
    return 0;
}
