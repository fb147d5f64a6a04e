// Sends one NSP packet typed byte by byte ("0x0b,0x1e": id, sub-id, flags, error flags,
// connection id, packet number, data size, data; the NSP header is little-endian) to the
// current device exactly as typed, and prints the header of the first packet that comes back.
//
// The answer is caught by raw_nsp_handler, installed as the fallback handler of the device's
// NSP host for the length of the command; it runs on the host's poll thread and hands the
// answer over under rawNspMutex / rawNspHandlerCond.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class NspPacket;
namespace Duraridev
{
class NspHost;
}

extern std::mutex rawNspMutex;
extern std::condition_variable rawNspHandlerCond;

// 0 when an answer came back, -1 on any failure (message on standard output).
int raw_nsp_packet(const std::string& text);
bool raw_nsp_handler(void* userData, NspPacket& packet, std::shared_ptr<Duraridev::NspHost> host);

// Milliseconds the command waits for an answer (2000). Tests shorten it for the silent case.
void setRawNspReplyTimeout(int milliseconds);
