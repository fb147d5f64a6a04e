// A serial device file as the bottom layer of a protocol stack.
//
// Options (the port's option tree; a missing key or a value that is not a number of the key's
// width gives the default):
//   "baudrate" 115200   any rate; rates outside the termios table go through termios2
//   "bits"     8        5..8; another number fails configure
//   "parity"   "n"      "even"/"e", "odd"/"o", "none"/"n", any case
//   "stopbits" 1        1 or 2
//   "flow"     "none"   "hw"/"cts", "sw"/"xon", "none", any case; anything else fails configure
//   "duplex"   "duplex" "duplex", "ACW", "ACW2" exactly; anything else is logged and ignored
//
// The duplex mode decides what a write does with the RTS line:
//   duplex  at 9600 baud: RTS off, bytes, pause length*1.1+3 ms, RTS on; other rates: bytes only
//   ACW     pause 500 ms, RTS on, bytes, pause 200 ms, RTS off
//   ACW2    RTS on, bytes, pause length*1.04+2 ms, RTS off, pause 700 ms
//
// Threading: a reading thread of the port's own moves received bytes into a queue that read()
// drains without waiting. The queue holds at most kMaxQueuedBytes: a line that sends faster than
// the stack reads (a flood, or a device nobody polls) loses its oldest bytes, with one ERROR line
// each time the queue overflows after having been drained. write, configure, open and close run on the
// caller's thread (a protocol host's poll thread or a task's thread); read may run at the same time as write.
// A read error (the device went away, the other end of a pseudo-terminal closed) ends the reading thread and
// is kept: isAlive is false from then on, as after a failed or timed-out write.
#pragma once

#include "Duraridev/IPort.h"
#include "Duraridev/Port/Asio.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Duraridev
{

class SerialPortInfo;

class SerialPort : public PortBase
{
  public:
    // Pauses around the RTS line in milliseconds.
    static constexpr int INTER_MSG_DELAY = 500;
    static constexpr int RTS_DELAY = 200;
    static constexpr int INTER_MSG_DELAY2 = 700;

    explicit SerialPort(const SerialPortInfo* pInfo);
    ~SerialPort() override;

    // Opens the device and starts the reading thread.
    bool open() override;
    // Applies the option tree; false (logged) when an option is invalid or refused.
    bool configure() override;
    // Stops the reading thread (a pending read is cancelled); read answers false afterwards.
    void close() override;
    // Writes every byte within the write time-out, keying RTS by the duplex mode.
    bool write(const std::uint8_t* pData, std::uint32_t length, std::uint32_t* pWritten) override;
    // Takes up to `length` queued bytes; never waits.
    bool read(std::uint8_t* pData, std::uint32_t length, std::uint32_t* pRead) override;
    const char* getName() override { return "serial"; }
    bool isAlive() override;
    // Sets the modem control lines to exactly RTS (on) or none (off).
    virtual bool RTS(bool on);

    // Bytes dropped so far because the read queue was full. Any thread.
    std::uint64_t droppedBytes() const { return mDroppedBytes; }
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

    // The longest a write may take to hand its bytes to the device (default 5000 ms).
    void setWriteTimeout(std::chrono::milliseconds timeout) { mWriteTimeout = timeout; }
    int getDuplexMode() const { return mDuplexMode; }

  protected:
    // The pauses of the duplex modes; tests record them instead of sleeping.
    virtual void pause(std::chrono::milliseconds duration);
    // The device's current output rate; false when it cannot be read.
    bool currentBaudRate(std::uint32_t& rate);

  private:
    void readThread();
    bool writeAll(const std::uint8_t* pData, std::uint32_t length);

    std::uint8_t mDuplexMode = 0;
    std::atomic<bool> mReading{true};
    std::thread mReadThread;
    std::mutex mQueueMutex;
    std::deque<std::uint8_t> mReadQueue;
    // Guarded by mQueueMutex: set at an overflow, cleared when read() empties the queue.
    bool mOverflowing = false;
    std::atomic<std::uint64_t> mDroppedBytes{0};
    std::string mPortName;
    std::string mDescription;
    boost::asio::io_context mIoService;
    boost::asio::serial_port mSerialPort;
    boost::asio::steady_timer mReadTimer;
    // Result of the last open and the last write (caller's thread only); mLineFailed mirrors it
    // for isAlive, which other threads call.
    boost::system::error_code mError;
    std::atomic<bool> mLineFailed{false};
    // Set by the reading thread when a read failed for good.
    std::atomic<bool> mReadFailed{false};
    bool mReadOk = false;
    std::uint32_t mBytesRead = 0;
    std::chrono::milliseconds mWriteTimeout{5000};
};

// Sets any numeric rate on an open terminal: through the termios speed table where it has the
// rate, through termios2 otherwise. False (errno set) when the device refuses it.
bool setTerminalBaudRate(int fd, std::uint32_t rate);
// The terminal's output rate, also one set through termios2. False when it cannot be read.
bool getTerminalBaudRate(int fd, std::uint32_t& rate);

} // namespace Duraridev
