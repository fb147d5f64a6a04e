// The factory programmer's FAP link as the computer receives it: any bytes from the programmer
// through the receive parser, every packet handled by the bridge host, with a slave port open
// once one is announced, and the slave port read.

#include "Common/debug.h"
#include "Device/FactoryProgrammer/FAPHost.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    Duraridev::FapReceiver receiver;
    Duraridev::FAPHost host(nullptr);
    std::shared_ptr<Duraridev::IPort> port;
    for (std::size_t i = 0; i < size; ++i) {
        if (!receiver.receive(data[i]))
            continue;
        Duraridev::PcPacket packet;
        receiver.getPacket(packet);
        host.processPacket(packet);
        Duraridev::PortInfoArray ports;
        host.getAvailablePorts(ports);
        if (!port && !ports.empty())
            port = host.createPort(ports.front().get());
        if (port) {
            std::uint8_t buffer[64];
            std::uint32_t received = 0;
            port->read(buffer, sizeof(buffer), &received);
            if (received > sizeof(buffer))
                __builtin_trap();
            if (!port->isAlive()) {
                host.deletePort(port);
                port.reset();
            }
        }
    }
    if (port)
        host.deletePort(port);
    return 0;
}
