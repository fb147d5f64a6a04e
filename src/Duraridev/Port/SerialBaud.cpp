// Baud rates of any value. termios2 and <termios.h> cannot share a translation unit (both define
// struct termios), so this file uses the kernel's termios2 interface alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace Duraridev
{

namespace
{

struct SpeedCode {
    std::uint32_t rate;
    tcflag_t code;
};

// The kernel's speed table. A rate found here is set as its code, so that every reader of the
// terminal attributes (stty, cfgetospeed) sees it; any other rate is set with BOTHER.
constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

bool setTerminalBaudRate(int fd, std::uint32_t rate)
{
    if (rate == 0) {
        errno = EINVAL;
        return false;
    }
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tcflag_t code = BOTHER;
    for (const auto& speed : kSpeeds)
        if (speed.rate == rate)
            code = speed.code;
    // The input rate field stays 0: input at the output rate.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= code;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

bool getTerminalBaudRate(int fd, std::uint32_t& rate)
{
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    rate = tio.c_ospeed;
    return true;
}

} // namespace Duraridev
