// USB drivers: how a device wants its bytes packed. Every device access goes through the host
// that found the device (UsbPortHost's raw operations); a driver never calls a USB library.
//
// The two registered drivers, OstrelDriver and GenericHID, move bytes in 64-byte HID reports:
//
//   offset 0   1 byte    report id, 0x3F (not looked at on input)
//   offset 1   1 byte    payload length n, 0..62
//   offset 2   n bytes   payload; the rest of the report is zero
//
// Each runs one reader thread for its whole life that takes reports from the host, waiting at
// most mReadTimeout milliseconds for each, and queues their payload for read().
#pragma once

#include "Duraridev/Port/UsbPortInfo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace Duraridev
{

class UsbPortHost;

constexpr std::size_t kHidReportSize = 64;
constexpr std::size_t kHidReportPayload = 62;
constexpr std::uint8_t kHidReportId = 0x3F;

// The payload of a received report of `length` bytes: its length byte clamped to the bytes the
// report actually holds (and to 62). Empty for a report shorter than 2 bytes.
std::span<const std::uint8_t> hidReportPayload(const std::uint8_t* report, std::size_t length);

// Fills a 64-byte report with up to 62 payload bytes; returns the payload bytes taken.
std::size_t packHidReport(std::uint8_t (&report)[kHidReportSize], const std::uint8_t* data, std::size_t size);

class UsbDriver
{
  public:
    // Opens the description's device through the host; throws UsbDriverException when it
    // cannot be opened.
    UsbDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;
    // Releases the interface and closes the device.
    virtual ~UsbDriver();

    virtual const char* getDriverName() = 0;
    virtual void flushRead() {}
    // Takes the device from a kernel driver, sets the configuration and claims the interface.
    virtual bool configure();
    // Bulk writes in chunks of at most 64 bytes. Fails at the first chunk the host refuses or
    // takes only in part; *written (when given) then holds the bytes that went out before it.
    virtual bool write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written);
    // One bulk read of at most `size` bytes.
    virtual bool read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received);
    virtual bool stealFromKernelDriver() { return true; }

    UsbPortHost* getHost() const { return mpPortHost; }
    void* getHandle() const { return mHandle; }

  protected:
    int mReadTimeout = 100;   // milliseconds
    int mWriteTimeout = 1000; // milliseconds, per chunk
    UsbPortHost* mpPortHost;
    void* mHandle = nullptr;
    std::uint8_t mOutEndpoint = 0x01;
    std::uint8_t mInEndpoint = 0x81;
    std::uint8_t mInterface = 0;
    std::uint8_t mConfiguration = 1;
};

// The shared body of the two HID report drivers.
class HidReportDriver : public UsbDriver
{
  public:
    // Opens the device (may throw UsbDriverException) and starts the reader thread. On a CDC
    // host the interface is claimed first, which detaches a kernel driver bound to it.
    HidReportDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    // Stops and joins the reader thread, then releases and closes the device.
    ~HidReportDriver() override;

    // Nothing to set up (the device is prepared when the driver is made).
    bool configure() override { return true; }
    // Sends 64-byte reports of at most 62 payload bytes each; 0 bytes send nothing. A failed or
    // short report write fails the write and stops the reader thread.
    bool write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) override;
    // Reports a failed report read once (false). Otherwise waits at most 10 ms for queued bytes
    // and takes up to `size` of them (true, possibly 0).
    bool read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;

    // Bytes queued and not yet read (tests).
    std::size_t queuedBytes();

  protected:
    void dropQueued();
    void touchActivity();
    void stopReader(const char* name);

    std::deque<std::uint8_t> mRxQueue;
    std::atomic<bool> mRunning{true};
    std::mutex mRxMutex;
    std::condition_variable mRxCondition;
    std::thread mReadThread;
    std::atomic<bool> mReadError{false};
    std::optional<std::chrono::system_clock::time_point> mLastActivity;

  private:
    void readerLoop();
};

class OstrelDriver : public HidReportDriver
{
  public:
    OstrelDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    ~OstrelDriver() override;
    static UsbDriver* create(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    static const char* getName() { return "OstrelDriver"; }
    const char* getDriverName() override { return getName(); }
    // Drops every queued byte.
    void flushRead() override { dropQueued(); }
};

class GenericHID : public HidReportDriver
{
  public:
    GenericHID(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    ~GenericHID() override;
    static UsbDriver* create(const UsbPortInfo* pInfo, UsbPortHost* pHost);
    static const char* getName() { return "GenericHID"; }
    const char* getDriverName() override { return getName(); }
    // A completed write counts as activity, like a received report.
    bool write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) override;
};

} // namespace Duraridev
