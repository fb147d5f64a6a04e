/*
 * Drives a serial line through a Boost.Asio serial_port with a background reading thread. open
 * starts the thread, which runs rounds of an asynchronous read raced against a timer on the port's
 * own io_context. Each chunk read is appended to a bounded queue under mQueueMutex, and read only
 * drains that queue. configure turns string options into line settings, checks that the terminal
 * kept them, and sets the baud rate through setTerminalBaudRate. write sends on the caller's
 * thread with poll-based waiting and RTS toggling chosen by the duplex mode; close ends the thread
 * by clearing mReading and cancelling the current round inside its io_context.
 */
#include "Duraridev/Port/SerialPort.h"

#include "Duraridev/Port/SerialPortHost.h"

#include "Common/debug.h"

#include <boost/asio/post.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Duraridev
{

namespace
{

using boost::asio::serial_port_base;

// How long one reading round waits for bytes before it starts again.
constexpr auto kReadRound = std::chrono::milliseconds(5000);
// Size of the stack buffer each read round fills, and so the most one round adds to the queue.
constexpr std::size_t kReadChunk = 1024;

// An unsigned number of type T written in decimal and nothing else; `fallback` otherwise.
template <typename T> T readNumber(const boost::property_tree::ptree& options, const char* key, T fallback)
{
    // White space at both ends is dropped, then from_chars must use up the rest. " 9600 " gives
    // 9600; "96k" or an empty value gives fallback; "300" read as std::uint8_t overflows and gives
    // fallback.
    const auto text = options.get_optional<std::string>(key);
    if (!text)
        return fallback;
    std::string_view v(*text);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
        v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.remove_suffix(1);
    T value{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size())
        return fallback;
    return value;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

SerialPort::SerialPort(const SerialPortInfo* pInfo)
    : PortBase(pInfo), mPortName(pInfo ? pInfo->path : std::string()),
      mDescription(pInfo ? pInfo->description : std::string()), mSerialPort(mIoService),
      mReadTimer(mIoService)
{
}

SerialPort::~SerialPort()
{
    // close joins the reading thread, which uses this object, before the members are destroyed.
    close();
}

bool SerialPort::open()
{
    mSerialPort.open(mPortName, mError);
    // mLineFailed follows the open result, so isAlive is false after a failed open.
    mLineFailed = static_cast<bool>(mError);
    if (mError)
        return false;
    // Writes below wait with poll() under their own time-out; the reads are asynchronous.
    const int fd = mSerialPort.native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK makes ::write return EAGAIN instead of blocking, so writeAll's deadline bounds
    // every write.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    mReadFailed = false;
    mReading = true;
    mReadThread = std::thread([this] { readThread(); });
    return true;
}

bool SerialPort::configure()
{
    try {
        const auto& options = getOptions();
        const auto stopBits = readNumber<std::uint8_t>(options, "stopbits", 1);
        const auto baudRate = readNumber<std::uint32_t>(options, "baudrate", 115200);
        const std::string parityText = lowerCase(options.get<std::string>("parity", "n"));
        const std::string flowText = lowerCase(options.get<std::string>("flow", "none"));
        const auto bits = readNumber<std::uint8_t>(options, "bits", 8);
        const std::string duplex = options.get<std::string>("duplex", "duplex");

        // Duplex names compare case-sensitively, unlike parity and flow; an unknown name is logged
        // and the previous mode is kept.
        if (duplex == "duplex")
            mDuplexMode = 0;
        else if (duplex == "ACW")
            mDuplexMode = 1;
        else if (duplex == "ACW2")
            mDuplexMode = 2;
        else
            DBG_ERROR("SerialPort: invalid duplexmode'%s'", duplex.c_str());

        // Unknown stop bits and parity are logged and fall back to one stop bit and no parity;
        // only an unknown flow control fails the call.
        auto stop = serial_port_base::stop_bits::one;
        if (stopBits == 2)
            stop = serial_port_base::stop_bits::two;
        else if (stopBits != 1)
            DBG_ERROR("SerialPort: invalid stopbits value %d", stopBits);

        auto parity = serial_port_base::parity::none;
        if (parityText == "even" || parityText == "e")
            parity = serial_port_base::parity::even;
        else if (parityText == "odd" || parityText == "o")
            parity = serial_port_base::parity::odd;
        else if (parityText != "none" && parityText != "n")
            DBG_ERROR("SerialPort: invalid parity type '%s'", parityText.c_str());

        auto flow = serial_port_base::flow_control::none;
        if (flowText == "hw" || flowText == "cts") {
            flow = serial_port_base::flow_control::hardware;
        } else if (flowText == "sw" || flowText == "xon") {
            flow = serial_port_base::flow_control::software;
        } else if (flowText != "none") {
            // Guessing a flow control for a typing error would leave a line that never sends.
            DBG_ERROR("SerialPort: invalid flow control '%s'", flowText.c_str());
            return false;
        }

        boost::system::error_code ec;
        // Settings are applied one by one; a failure returns at once and leaves the earlier ones
        // set on the line.
        mSerialPort.set_option(serial_port_base::stop_bits(stop), ec);
        if (ec) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::stop_bits",
                      static_cast<int>(stop));
            return false;
        }
        // Throws std::out_of_range outside 5..8.
        mSerialPort.set_option(serial_port_base::character_size(bits), ec);
        if (ec) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::character_size", bits);
            return false;
        }
        mSerialPort.set_option(serial_port_base::parity(parity), ec);
        if (ec) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::parity",
                      static_cast<int>(parity));
            return false;
        }
        mSerialPort.set_option(serial_port_base::flow_control(flow), ec);
        if (ec) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::flow_control",
                      static_cast<int>(flow));
            return false;
        }
        // Some terminals take settings they cannot keep without an error (a pseudo-terminal
        // stays at 8 data bits without parity): read them back so such a line is not reported
        // as configured.
        serial_port_base::character_size heldSize;
        serial_port_base::parity heldParity;
        mSerialPort.get_option(heldSize, ec);
        if (ec || heldSize.value() != bits) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::character_size", bits);
            return false;
        }
        mSerialPort.get_option(heldParity, ec);
        if (ec || heldParity.value() != parity) {
            DBG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::parity",
                      static_cast<int>(parity));
            return false;
        }
        // The baud rate is set last, through the termios2 helper, so rates outside the standard
        // table apply too.
        if (!mSerialPort.is_open() || !setTerminalBaudRate(mSerialPort.native_handle(), baudRate)) {
            DBG_ERROR("SerialPort::configure failed: baudrate = %d", static_cast<int>(baudRate));
            return false;
        }
        return true;
    } catch (const std::exception&) {
        DBG_ERROR("Failed to configure serialport");
        return false;
    }
}

void SerialPort::close()
{
    // Clearing mReading first ends the loop after the round the cancel interrupts, and makes read
    // fail from then on.
    mReading = false;
    // Cancelling on the reading thread's own io_context ends the round in progress at once.
    boost::asio::post(mIoService, [this] {
        boost::system::error_code ignored;
        mSerialPort.cancel(ignored);
        mReadTimer.cancel();
    });
    if (mReadThread.joinable())
        mReadThread.join();
}

bool SerialPort::isAlive()
{
    // False after a failed open or write, or once the reading thread has seen the device fail.
    return !mLineFailed && !mReadFailed;
}

bool SerialPort::currentBaudRate(std::uint32_t& rate)
{
    return mSerialPort.is_open() && getTerminalBaudRate(mSerialPort.native_handle(), rate);
}

void SerialPort::pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

bool SerialPort::RTS(bool on)
{
    // TIOCMSET replaces the whole set of modem control bits, so both calls clear every bit other
    // than RTS, DTR included.
    int bits = on ? TIOCM_RTS : 0;
    if (!mSerialPort.is_open() || ::ioctl(mSerialPort.native_handle(), TIOCMSET, &bits) != 0) {
        DBG_ERROR("SerialPort::configure failed: RTS setting");
        return false;
    }
    return true;
}

bool SerialPort::writeAll(const std::uint8_t* pData, std::uint32_t length)
{
    const int fd = mSerialPort.native_handle();
    // One deadline, mWriteTimeout from now, covers the whole buffer rather than each chunk.
    const auto deadline = std::chrono::steady_clock::now() + mWriteTimeout;
    std::uint32_t done = 0;
    while (done < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            mError = boost::asio::error::timed_out;
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        // poll waits at most the time left; a time-out (0) loops back to the deadline check, which
        // then fails with timed_out.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            mError.assign(errno, boost::system::system_category());
            return false;
        }
        if (ready == 0)
            continue;
        // A short write advances done, and the loop polls again for the rest; EAGAIN and EINTR
        // retry without counting.
        const ssize_t n = ::write(fd, pData + done, length - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            mError.assign(errno, boost::system::system_category());
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    mError.clear();
    return true;
}

bool SerialPort::write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten)
{
    std::uint32_t rate = 0;
    // Fails when the line is closed or its rate cannot be read; the rate also selects the 9600
    // handling below.
    if (!currentBaudRate(rate)) {
        DBG_ERROR("Serial Port unavailable");
        return false;
    }
    switch (mDuplexMode) {
    case 1:
        // Mode 1 waits INTER_MSG_DELAY, raises RTS, sends, keeps RTS up for RTS_DELAY, then drops
        // it.
        pause(std::chrono::milliseconds(INTER_MSG_DELAY));
        RTS(true);
        writeAll(pData, length);
        pause(std::chrono::milliseconds(RTS_DELAY));
        RTS(false);
        break;
    case 2:
        RTS(true);
        writeAll(pData, length);
        // RTS is held for a time that grows with length: 100 bytes give 100 * 1.04 + 2 = 106 ms,
        // truncated to whole milliseconds.
        pause(std::chrono::milliseconds(static_cast<long>(length * 1.04 + 2.0)));
        RTS(false);
        pause(std::chrono::milliseconds(INTER_MSG_DELAY2));
        break;
    default:
        // Only at 9600 baud is RTS dropped while sending and raised again afterwards; 100 bytes
        // wait 100 * 1.1 + 3 = 113 ms. Other rates leave RTS alone.
        if (rate == 9600)
            RTS(false);
        writeAll(pData, length);
        if (rate == 9600) {
            pause(std::chrono::milliseconds(static_cast<long>(length * 1.1 + 3.0)));
            RTS(true);
        }
        break;
    }
    // Success rests on mError as writeAll left it; an RTS failure is only logged. pWritten gets
    // the full length, because writeAll either sends everything or fails.
    mLineFailed = static_cast<bool>(mError);
    if (mError)
        return false;
    if (pWritten)
        *pWritten = length;
    return true;
}

bool SerialPort::read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead)
{
    // Once close has cleared mReading, read fails even if bytes remain queued.
    if (!mReading)
        return false;
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // Takes min(length, queued): asking for 10 with 4 queued gives 4, and with none queued gives 0
    // and true.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, mReadQueue.size()));
    std::copy_n(mReadQueue.begin(), n, pData);
    mReadQueue.erase(mReadQueue.begin(), mReadQueue.begin() + n);
    // Emptying the queue ends an overflow episode, so the next overflow is logged again.
    if (mReadQueue.empty())
        mOverflowing = false;
    if (pRead)
        *pRead = n;
    return true;
}

void SerialPort::readThread()
{
    std::uint8_t buffer[kReadChunk];
    while (mReading) {
        mReadOk = false;
        mBytesRead = 0;
        boost::system::error_code readError;
        // run left mIoService stopped after the previous round; restart lets it run handlers
        // again.
        mIoService.restart();
        // The read and the timer race: whichever completes first cancels the other, and run
        // returns once both handlers have run.
        mSerialPort.async_read_some(
            boost::asio::buffer(buffer),
            [this, &readError](const boost::system::error_code& ec, std::size_t count) {
                readError = ec;
                // The round ends with the read, whatever its outcome.
                mReadTimer.cancel();
                if (!ec && count != 0) {
                    mBytesRead = static_cast<std::uint32_t>(count);
                    mReadOk = true;
                } else {
                    mReadOk = false;
                }
            });
        mReadTimer.expires_after(kReadRound);
        // Only a real expiry cancels the read; a timer cancelled by the read handler or by close
        // arrives with operation_aborted and does nothing.
        mReadTimer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                mSerialPort.cancel(ignored);
            }
        });
        mIoService.run();
        // A successful round appends its bytes; a read of 0 bytes, or one aborted by the timer or
        // by close, just starts the next round.
        if (mReadOk) {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            mReadQueue.insert(mReadQueue.end(), buffer, buffer + mBytesRead);
            // The queue is capped at kMaxQueuedBytes by dropping from the front: when the queue is
            // 100 bytes short of the cap and 1024 bytes arrive, the 924 oldest go. Only the first
            // overflow of an episode is logged.
            if (mReadQueue.size() > kMaxQueuedBytes) {
                const std::size_t excess = mReadQueue.size() - kMaxQueuedBytes;
                if (!mOverflowing)
                    DBG_ERROR("SerialPort %s: read queue full (%zu bytes), dropping the oldest bytes "
                              "(%llu dropped before)",
                              mPortName.c_str(), kMaxQueuedBytes,
                              static_cast<unsigned long long>(mDroppedBytes.load()));
                mOverflowing = true;
                mReadQueue.erase(mReadQueue.begin(),
                                 mReadQueue.begin() + static_cast<std::ptrdiff_t>(excess));
                mDroppedBytes += excess;
            }
        } else if (readError && readError != boost::asio::error::operation_aborted) {
            // The device is gone (EIO once the other end of a pseudo-terminal closed, end of
            // file once a USB adapter is unplugged). Keep it for isAlive and stop reading:
            // every further read would fail at once.
            mReadFailed = true;
            return;
        }
    }
}

} // namespace Duraridev
