// HID report unpacking: the input is a run of received reports, each given as one length byte
// (the bytes the device read returned, any value) followed by that many report bytes. Every
// payload must lie inside its report and the reassembled stream must equal an independent
// reading of the same reports.
#include "Duraridev/Port/UsbDriver.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> stream;
    std::vector<uint8_t> model;
    size_t pos = 0;
    while (pos < size) {
        size_t length = data[pos++];
        if (length > size - pos)
            length = size - pos;
        const uint8_t* report = data + pos;
        pos += length;

        const auto payload = Duraridev::hidReportPayload(report, length);
        if (payload.size() > Duraridev::kHidReportPayload)
            std::abort();
        if (!payload.empty() && (payload.data() != report + 2 || payload.size() + 2 > length))
            std::abort();
        stream.insert(stream.end(), payload.begin(), payload.end());

        // The model: byte 1 counts, but never past the bytes received nor the 64-byte report.
        if (length >= 2) {
            size_t n = report[1];
            const size_t held = (length < 64 ? length : 64) - 2;
            if (n > held)
                n = held;
            model.insert(model.end(), report + 2, report + 2 + n);
        }
    }
    if (stream != model)
        std::abort();

    // Packing the stream again gives reports that unpack to the same bytes.
    std::vector<uint8_t> again;
    size_t done = 0;
    while (done < stream.size()) {
        uint8_t report[Duraridev::kHidReportSize];
        const size_t n = Duraridev::packHidReport(report, stream.data() + done, stream.size() - done);
        if (n == 0 || n > Duraridev::kHidReportPayload || report[0] != Duraridev::kHidReportId)
            std::abort();
        const auto payload = Duraridev::hidReportPayload(report, sizeof(report));
        again.insert(again.end(), payload.begin(), payload.end());
        done += n;
    }
    if (again != stream)
        std::abort();
    return 0;
}
