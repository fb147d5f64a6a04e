// The central manager's receive path: a run of notifications of any sizes and reads of any
// sizes, in any interleaving, on a connected GATT client user. What is read must be exactly
// what was notified, in order, with nothing lost or repeated.
//
// Input: a list of steps. Byte 0x00..0x7F: a notification of that many bytes taken from the
// input (fewer at its end); 0x80..0xFF: a read of (byte & 0x7F) * 3 bytes at most.
#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "tests/sim/SimRadio.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
const std::string kId = "11111111-2222-3333-4444-555555555555";

struct Rig {
    std::shared_ptr<Ble::SimRadio> sim = std::make_shared<Ble::SimRadio>();
    std::shared_ptr<Ble::SimDevice> device;
    int handle = -1;

    Rig()
    {
        Ble::setRadio(sim);
        Ble::SimDeviceConfig c;
        c.identifier = kId;
        c.name = "Fuzz";
        c.services = {
            Ble::Service{*Ble::canonicalUuid(Duraridev::NspGatt::kServiceUuid),
                         {Ble::Characteristic{*Ble::canonicalUuid(Duraridev::NspGatt::kNotifyCharUuid),
                                              Ble::kPropNotify, false},
                          Ble::Characteristic{*Ble::canonicalUuid(Duraridev::NspGatt::kWriteCharUuid),
                                              Ble::kPropWriteWithoutResponse, false}}}};
        device = sim->addDevice(c);
        auto* cm = Duraridev::CManager::sharedManager();
        if (cm->connectDevice(kId) != 0)
            std::abort();
        sim->clock().settle();
        handle = cm->getGattClientUserHandles().at(0);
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
    auto* cm = Duraridev::CManager::sharedManager();
    std::vector<std::uint8_t> sent, got;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t step = data[i++];
        if (step < 0x80) {
            const std::size_t n = std::min<std::size_t>(step, size - i);
            std::vector<std::uint8_t> chunk(data + i, data + i + n);
            i += n;
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            cm->didUpdateValue(r.device, Duraridev::NspGatt::kNotifyCharUuid, chunk, std::nullopt);
        } else {
            const std::uint64_t maxLen = static_cast<std::uint64_t>(step & 0x7F) * 3;
            auto block = cm->getData(r.handle, Duraridev::NspGatt::kNotifyCharUuid, maxLen);
            if (block) {
                if (block->size() > maxLen)
                    std::abort();
                got.insert(got.end(), block->begin(), block->end());
            }
        }
    }
    while (auto block = cm->getData(r.handle, Duraridev::NspGatt::kNotifyCharUuid, 1000))
        got.insert(got.end(), block->begin(), block->end());
    if (got != sent)
        std::abort();
    return 0;
}
