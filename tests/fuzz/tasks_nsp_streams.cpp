// The answer handling of the NSP stream, path, file, firmware and display tasks against
// arbitrary answers.
//
// Input: byte 0 picks the task; the rest is a run of answers, each a 12-byte NSP header in
// wire order followed by its data (as many bytes as the header announces, cut to what the
// input still holds and to the 1044-byte data area). Odd packet numbers go through the base's
// processPacket, even ones straight to processResponsePacket.
#include "Tasks/NspTaskDisplay.h"
#include "Tasks/NspTaskFile.h"
#include "Tasks/NspTaskFirmware.h"
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"

#include "tests/fuzz/NspTaskFuzz.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{

const std::uint8_t kBlob[] = {'T', 'B', 'E', 'M', '0',  '1', '0', '2', 1,   3,  1,
                              2,   3,   2,   0,   0xFF, 1,   1,   2,   'a', 'b'};
const std::uint8_t kImage[128] = {1, 2, 3};

std::unique_ptr<Task::NspTask> makeTask(std::uint8_t which, Task::TaskDevice* d, const NspPacket* request)
{
    using namespace Task::NSP;
    switch (which % 20) {
    case 0:
        return std::make_unique<SettingsLoad>(d);
    case 1:
        return std::make_unique<PoisLoad>(d);
    case 2:
        return std::make_unique<DescriptorLoad>(d);
    case 3:
        return std::make_unique<GetWaypointAmount>(d);
    case 4:
        return std::make_unique<SettingsSave>(kBlob, sizeof kBlob, d);
    case 5:
        return std::make_unique<SettingsRead>(d);
    case 6:
        return std::make_unique<PathGet>(std::string("<q/>"), d);
    case 7:
        return std::make_unique<PathSet>(kBlob, sizeof kBlob, d);
    case 8:
        return std::make_unique<PathRequestAck>(request, kBlob, sizeof kBlob, d);
    case 9:
        return std::make_unique<PathDescriptorGet>(d);
    case 10:
        return std::make_unique<FileRead>(3000, d);
    case 11:
        return std::make_unique<FileSize>(d);
    case 12:
        return std::make_unique<DirectoryRead>(d);
    case 13:
        return std::make_unique<FileOpen>("a/b", true, d);
    case 14:
        return std::make_unique<FirmwareUploadData>(kImage, sizeof kImage, d);
    case 15:
        return std::make_unique<ScreenFormat>(d);
    case 16:
        return std::make_unique<Screenshot>(d, 0, 0, 300, 4);
    case 17:
        return std::make_unique<ScreenshotToFile>(d);
    case 18:
        return std::make_unique<WriteDisplay>(kImage, 0, 250, 16, 4, d);
    default:
        return std::make_unique<WriteBuffer>(3, kImage, d);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    NspPacket request(static_cast<NspMsgId>(18), static_cast<NspMsgSubId>(0), 0);
    std::unique_ptr<Task::NspTask> task = makeTask(data[0], &NspTaskFuzz::sharedDevice(), &request);
    NspTaskFuzz::playAnswers(*task, {data + 1, size - 1});
    if (auto* read = dynamic_cast<Task::NSP::FileRead*>(task.get())) {
        std::uint8_t out[3000];
        read->getData(out, sizeof out);
    }
    task->endTask();
    return 0;
}
