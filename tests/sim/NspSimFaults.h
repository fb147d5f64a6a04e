// Scripted faults of the NSP device simulator.
//
// A fault script is a list of rules. Each rule picks requests by message id and sub-id and,
// among the requests it picks, the n-th and the `times - 1` after it; on those requests it
// changes the device's answer. Every rule keeps its own count, and every rule that fires on a
// request applies, in script order (so "delay" and "duplicate" can be combined).
//
// Text form: rules separated by ';' or line ends, '#' starts a comment up to the line end.
// A rule is blank-separated tokens, the selectors optional and exactly one action:
//   id=N  sub=N      message id / sub-id of the request (any when absent)
//   n=N              first matching request that the rule fires on, counted from 1 (default 1)
//   times=N          how many matching requests in a row it fires on; 0 = all from the n-th on
//                    (default 1)
//   drop             the request is carried out, its answer is not sent
//   duplicate        the answer is sent twice
//   delay=MS         the answer is sent MS milliseconds late (later answers may overtake it)
//   wrongnum=D       the answer's packet number is the request's plus D (modulo 65536)
//   error=F          the request is not carried out; the answer carries error flags F, a
//                    number or one of "failed", "notsupported", "retry" (no ACK, no data)
//   short=B          the answer's data is cut to its first B bytes (DataSize B)
//   oversize=B       B filler bytes are appended to the answer's data; a memory read answer
//                    also claims B more bytes in its length field. DataSize above 1044 goes
//                    out as such (the receiver must refuse it)
//   portloss[=MS]    no answer; the device drops the connection, MS milliseconds later
// Numbers are decimal or 0x-hexadecimal. Example:
//   id=6 sub=0 n=2 drop; id=3 sub=6 error=retry times=3
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Sim
{

enum class FaultAction {
    Drop,
    Duplicate,
    Delay,
    WrongPacketNumber,
    ErrorFlags,
    Short,
    Oversize,
    PortLoss,
};

struct FaultRule {
    std::optional<std::uint8_t> id;
    std::optional<std::uint8_t> subId;
    std::uint32_t nth = 1;
    std::uint32_t times = 1;
    FaultAction action = FaultAction::Drop;
    // Milliseconds, packet number delta, error flags or byte count, by action.
    std::uint32_t arg = 0;

    bool selects(std::uint8_t requestId, std::uint8_t requestSubId) const
    {
        return (!id || *id == requestId) && (!subId || *subId == requestSubId);
    }
};

// Parses the text form above. Throws std::invalid_argument naming the offending token.
std::vector<FaultRule> parseFaultScript(std::string_view text);

// The action's name in the text form ("drop", "delay", ...).
const char* faultActionName(FaultAction action);

} // namespace Sim
