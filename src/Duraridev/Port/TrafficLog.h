// The hexadecimal traffic dumps of the ports, and the guard that keeps secrets out of them.
//
// A sender that is about to hand a secret to a port (the login block of a session, which holds
// credentials) opens a SensitiveTrafficScope on its own thread around the send. While one is
// open on a thread, the dumps that thread writes show the byte count only. Ports write on the
// sending thread, so the guard covers every dump of that packet.
#pragma once

#include <cstdint>
#include <string>

namespace Duraridev
{

class SensitiveTrafficScope
{
  public:
    SensitiveTrafficScope();
    ~SensitiveTrafficScope();
    SensitiveTrafficScope(const SensitiveTrafficScope&) = delete;
    SensitiveTrafficScope& operator=(const SensitiveTrafficScope&) = delete;

    // True while a scope is open on the calling thread.
    static bool active();
};

// The bytes as "ab 01 ..." text, or "<n bytes withheld>" inside a SensitiveTrafficScope.
std::string trafficDump(const std::uint8_t* data, std::uint32_t length);

} // namespace Duraridev
