// Scripted faults of the ZAR and ACW dive-computer simulators.
//
// Text form: rules separated by ';' or line ends, '#' starts a comment. A rule is blank-separated
// tokens, the selectors optional and exactly one action:
//   cmd=N            command byte of the request (any when absent)
//   n=N              first matching request the rule fires on, counted from 1 (default 1)
//   times=N          matching requests in a row it fires on; 0 = all from the n-th on (default 1)
//   silence          the request is carried out, no answer is sent
//   delay=MS         the answer goes out MS milliseconds late
//   short=B          the answer carries only its first B data bytes (sizes adjusted)
//   long=B           B filler bytes 0xEE are appended to the answer's data (sizes adjusted)
//   badsum           the answer's checksum byte is wrong
//   status=N         ZAR: data byte 0 of the answer is N; ACW: the count byte is N (data kept)
//   truncate=B       only the first B wire bytes of the answer go out
//   portloss         no answer; the simulator closes its end of the line
//   noecho           ZAR: the first three data bytes of the answer (the echo of a memory
//                    request's address and count) are complemented; ACW: header bytes 1 and 2
//   noise=B          B bytes of line noise, 01 02 03 repeated, go out right before the answer
//                    (at most 200)
//   noiseafter=B     B bytes of line noise, 02 03 01 repeated, go out right after the answer in
//                    the same write (at most 200): "noiseafter=1" is a stray 02
// Numbers are decimal or 0x-hexadecimal. Example: "cmd=5 n=3 silence; cmd=15 status=0 times=0".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Sim
{

enum class DiveFaultAction {
    Silence,
    Delay,
    Short,
    Long,
    BadChecksum,
    Status,
    Truncate,
    PortLoss,
    NoEcho,
    Noise,
    NoiseAfter
};

struct DiveFaultRule {
    std::optional<std::uint8_t> command;
    std::uint32_t nth = 1;
    std::uint32_t times = 1;
    DiveFaultAction action = DiveFaultAction::Silence;
    std::uint32_t arg = 0;
};

// Throws std::invalid_argument naming the offending token.
std::vector<DiveFaultRule> parseDiveFaultScript(std::string_view text);

// The rules with their counts; fire(command) returns the rules that fire on the next request of
// that command, in script order. Not locked: the owning device locks.
class DiveFaults
{
  public:
    void set(std::vector<DiveFaultRule> rules);
    std::vector<DiveFaultRule> fire(std::uint8_t command);

  private:
    struct Active {
        DiveFaultRule rule;
        std::uint32_t seen = 0;
    };
    std::vector<Active> mRules;
};

// What the rules that fire on a request do to its answer, apart from the changes of its content.
struct DiveFaultEffects {
    bool silent = false;
    bool portLoss = false;
    bool badChecksum = false;
    std::optional<std::uint32_t> truncate;
    std::chrono::milliseconds delay{0};
    // Line-noise bytes before and after the answer's wire bytes (after any truncation).
    std::uint32_t noise = 0;
    std::uint32_t noiseAfter = 0;
};

// Puts `count` bytes of line noise (01 02 03 repeated, at most 200) before `wire`.
inline void prependDiveLineNoise(std::vector<std::uint8_t>& wire, std::uint32_t count)
{
    std::vector<std::uint8_t> noisy;
    for (std::uint32_t i = 0; i < count && i < 200; ++i)
        noisy.push_back(static_cast<std::uint8_t>(i % 3 + 1));
    noisy.insert(noisy.end(), wire.begin(), wire.end());
    wire.swap(noisy);
}

// Puts `count` bytes of line noise (02 03 01 repeated, at most 200) after `wire`.
inline void appendDiveLineNoise(std::vector<std::uint8_t>& wire, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count && i < 200; ++i)
        wire.push_back(static_cast<std::uint8_t>((i + 1) % 3 + 1));
}

// Applies `rules` in script order to an answer whose data bytes are `data`: "short" cuts them
// here, "long", "status" and "noecho" go to `edit(rule)`, the others to the effects. A port
// loss ends the walk (nothing after it matters).
template <class Edit>
DiveFaultEffects applyDiveFaults(const std::vector<DiveFaultRule>& rules, std::vector<std::uint8_t>& data,
                                 Edit&& edit)
{
    DiveFaultEffects effects;
    for (const DiveFaultRule& f : rules) {
        switch (f.action) {
        case DiveFaultAction::Silence:
            effects.silent = true;
            break;
        case DiveFaultAction::PortLoss:
            effects.portLoss = true;
            return effects;
        case DiveFaultAction::Delay:
            effects.delay += std::chrono::milliseconds(f.arg);
            break;
        case DiveFaultAction::Short:
            if (data.size() > f.arg)
                data.resize(f.arg);
            break;
        case DiveFaultAction::BadChecksum:
            effects.badChecksum = true;
            break;
        case DiveFaultAction::Truncate:
            effects.truncate = f.arg;
            break;
        case DiveFaultAction::Noise:
            effects.noise += f.arg;
            break;
        case DiveFaultAction::NoiseAfter:
            effects.noiseAfter += f.arg;
            break;
        case DiveFaultAction::Long:
        case DiveFaultAction::Status:
        case DiveFaultAction::NoEcho:
            edit(f);
            break;
        }
    }
    return effects;
}

} // namespace Sim
