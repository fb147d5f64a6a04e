// The peripheral manager's incoming writes: batches of write requests from the accepted
// central and from strangers, to the write characteristic, to other characteristics and to
// none, interleaved with reads. What is read back is what the accepted central wrote to the
// write characteristic, in order; the buffer never grows past its cap.
//
// Input: steps. Byte b: b % 4 == 0 a read of (b >> 2) * 5 bytes at most; otherwise a batch of
// (b >> 2) % 4 + 1 requests, each: one selector byte (bit 0: stranger, bits 1-2: write
// characteristic / notify characteristic / unknown UUID / empty UUID), one length byte, the
// bytes (length * 64 + 1 when bit 3 of the selector is set, to reach the cap quickly).
#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/PManager.h"
#include "tests/sim/SimRadio.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
struct Rig {
    std::shared_ptr<Ble::SimRadio> sim = std::make_shared<Ble::SimRadio>();
    std::shared_ptr<Ble::SimCentral> accepted;
    std::shared_ptr<Ble::SimCentral> stranger;
    int handle = -1;

    Rig()
    {
        Ble::setRadio(sim);
        auto* pm = Duraridev::PManager::sharedManager();
        pm->setService(Duraridev::NspGatt::kServiceName, Duraridev::NspGatt::kServiceUuid,
                       std::vector<std::string>{Duraridev::NspGatt::kNotifyCharUuid},
                       std::vector<std::string>{Duraridev::NspGatt::kWriteCharUuid},
                       std::vector<std::string>{});
        sim->clock().settle();
        pm->startService();
        accepted = sim->addCentral("11111111-2222-3333-4444-555555555555");
        stranger = sim->addCentral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
        accepted->subscribe(Duraridev::NspGatt::kNotifyCharUuid);
        sim->clock().settle();
        handle = pm->getHandleForCentral(accepted);
        if (handle < 1)
            std::abort();
    }
};

Rig& rig()
{
    static Rig* r = new Rig;
    return *r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& r = rig();
    auto* pm = Duraridev::PManager::sharedManager();
    const char* write = Duraridev::NspGatt::kWriteCharUuid;
    std::vector<std::uint8_t> expected, got;
    std::size_t i = 0;
    auto drain = [&](std::uint64_t maxLen) {
        auto block = pm->getData(r.handle, write, maxLen);
        if (block) {
            if (block->size() > maxLen)
                std::abort();
            got.insert(got.end(), block->begin(), block->end());
        }
    };
    while (i < size) {
        const std::uint8_t step = data[i++];
        if (step % 4 == 0) {
            drain(static_cast<std::uint64_t>(step >> 2) * 5);
            continue;
        }
        std::vector<Ble::AttRequest> batch;
        const int count = (step >> 2) % 4 + 1;
        for (int k = 0; k < count && i + 2 <= size; ++k) {
            const std::uint8_t sel = data[i++];
            std::size_t len = data[i++];
            if (sel & 8)
                len = len * 64 + 1;
            const bool fromStranger = sel & 1;
            static const char* kUuids[] = {Duraridev::NspGatt::kWriteCharUuid,
                                           Duraridev::NspGatt::kNotifyCharUuid,
                                           "01234567-89AB-CDEF-0123-456789ABCDEF", ""};
            const char* uuid = kUuids[(sel >> 1) & 3];
            std::vector<std::uint8_t> value(len);
            for (std::size_t b = 0; b < len; ++b)
                value[b] = i < size ? data[i + b % (size - i)] : static_cast<std::uint8_t>(b);
            i += std::min(len, size - i);
            batch.push_back(Ble::AttRequest{fromStranger ? r.stranger : r.accepted, uuid, value, 0});
        }
        if (batch.empty())
            break;
        // What the accepted central wrote to the write characteristic, as far as the cap allows.
        std::size_t pending = 0;
        {
            auto copy = pm->getData(r.handle, write, Duraridev::PManager::kMaxBufferedBytes);
            if (copy) {
                got.insert(got.end(), copy->begin(), copy->end());
            }
        }
        for (const auto& req : batch)
            if (req.central == r.accepted && !req.charUuid.empty() && Ble::uuidEquals(req.charUuid, write) &&
                pending + req.value.size() <= Duraridev::PManager::kMaxBufferedBytes) {
                expected.insert(expected.end(), req.value.begin(), req.value.end());
                pending += req.value.size();
            }
        pm->didReceiveWriteRequests(batch);
    }
    while (true) {
        auto block = pm->getData(r.handle, write, 1 << 20);
        if (!block)
            break;
        got.insert(got.end(), block->begin(), block->end());
    }
    if (got != expected)
        std::abort();
    return 0;
}
