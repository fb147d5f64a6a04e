/*
 * Packs and unpacks the 64-byte HID reports and implements the base bulk driver and the report
 * drivers built on it, all of which reach the device only through their UsbPortHost. The base
 * driver opens the device in its constructor and, after configure, writes in 64-byte chunks and
 * reads with one bulk transfer per call. The report drivers instead start a reader thread in their
 * constructor that turns incoming reports into payload bytes in a mutex-guarded queue; read drains
 * that queue, and a condition variable signals it. Each derived destructor stops the thread before
 * the base destructor releases the interface and closes the handle.
 */
#include "Duraridev/Port/UsbDriver.h"

#include "Duraridev/Port/DuraridevException.h"
#include "Duraridev/Port/UsbPortHost.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace Duraridev
{

namespace
{
// How long read() waits for queued bytes.
constexpr auto kQueueWait = std::chrono::milliseconds(10);
// libusb's LIBUSB_ERROR_TIMEOUT: a bulk read that saw nothing in time, not a failure.
constexpr int kBulkTimeout = -7;
} // namespace

std::span<const std::uint8_t> hidReportPayload(const std::uint8_t* report, std::size_t length)
{
    if (!report || length < 2)
        return {};
    // The length byte counts only up to what arrived: a 64-byte report claiming 70 yields 62
    // bytes, and a 10-byte transfer claiming 20 yields 8.
    const std::size_t available = std::min(length, kHidReportSize) - 2;
    const std::size_t n = std::min<std::size_t>(report[1], available);
    return {report + 2, n};
}

std::size_t packHidReport(std::uint8_t (&report)[kHidReportSize], const std::uint8_t* data, std::size_t size)
{
    // Longer input is cut to 62 bytes per report, so a caller loops: 100 bytes become a report of
    // 62 and then one of 38.
    const std::size_t n = std::min(size, kHidReportPayload);
    // Zeroing first keeps the unused tail of every report zero.
    std::memset(report, 0, sizeof(report));
    report[0] = kHidReportId;
    report[1] = static_cast<std::uint8_t>(n);
    if (n)
        std::memcpy(report + 2, data, n);
    return n;
}

// ---------------------------------------------------------------------------------------------
// UsbDriver

UsbDriver::UsbDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost) : mpPortHost(pHost)
{
    // A missing host or description, or a negative open status, throws before mHandle is used
    // anywhere.
    if (!pHost || !pInfo || pHost->openDevice(pInfo->driverData.platformDevice, &mHandle, pInfo) < 0)
        throw UsbDriverException(this);
}

UsbDriver::~UsbDriver()
{
    // The current mInterface is released, so a derived class that changed it releases its own
    // interface.
    mpPortHost->releaseInterface(mHandle, mInterface);
    mpPortHost->closeDevice(mHandle);
}

bool UsbDriver::configure()
{
    // The three steps run in this order, and the first failure ends configure with the later steps
    // undone.
    if (!stealFromKernelDriver()) {
        DBG_ERROR("Failed to get device from kernel driver");
        return false;
    }
    DBG_DEBUG("UsbDriver:Setting device configuration %d", mConfiguration);
    if (!mpPortHost->setConfiguration(mHandle, mConfiguration)) {
        DBG_ERROR("UsbDriver:Failed to set configuration %d", mConfiguration);
        return false;
    }
    DBG_DEBUG("UsbDriver:Claiming device interface %d", mInterface);
    if (mpPortHost->claimInterface(mHandle, mInterface) != 0) {
        DBG_ERROR("Failed to claim interface %d", mInterface);
        return false;
    }
    return true;
}

bool UsbDriver::write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written)
{
    // Callers pass at most 65535 bytes; the count is 16 bits wide.
    const std::uint16_t total = static_cast<std::uint16_t>(size);
    std::uint16_t done = 0;
    while (done < total) {
        // Each chunk is at most 64 bytes: 150 bytes go out as 64, 64 and 22, each with its own
        // write time-out.
        const std::uint16_t toWrite = std::min<std::uint16_t>(64, total - done);
        std::uint8_t buffer[64];
        std::memcpy(buffer, data + done, toWrite);
        int transferred = 0;
        const int result = mpPortHost->write(mHandle, mOutEndpoint, buffer, toWrite, &transferred,
                                             static_cast<std::uint32_t>(mWriteTimeout));
        if (result < 0 || transferred != toWrite) {
            DBG_DEBUG("Usb write failed @ bufpos: %d (buf: %p, totalsize: %d)", done,
                      static_cast<const void*>(data), total);
            // A partial chunk still counts: if the second chunk of 150 bytes moved 30, written is
            // 64 + 30 = 94, with transferred first clamped to 0..toWrite.
            if (written)
                *written = done + static_cast<std::uint16_t>(std::clamp(transferred, 0, int(toWrite)));
            return false;
        }
        done += toWrite;
    }
    if (written)
        *written = done;
    return true;
}

bool UsbDriver::read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received)
{
    // Requests above 65535 bytes are cut down to fit the 16-bit length the host takes.
    const std::uint16_t length = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF));
    int transferred = 0;
    const int result = mpPortHost->read(mHandle, mInEndpoint, buffer, length, &transferred,
                                        static_cast<std::uint32_t>(mReadTimeout));
    // A time-out counts as success with whatever arrived, often nothing; any other negative status
    // fails, though received is still filled.
    const bool ok = result >= 0 || result == kBulkTimeout;
    if (received) {
        VERMILA_ASSERT((std::uint32_t)transferred <= size);
        *received = static_cast<std::uint32_t>(std::clamp<int>(transferred, 0, length));
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// HidReportDriver

HidReportDriver::HidReportDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost) : UsbDriver(pInfo, pHost)
{
    // These replace the base defaults before the claim and the thread below, which use them.
    mOutEndpoint = 0x02;
    mInEndpoint = 0x82;
    mInterface = 1;
    // On Linux a bulk endpoint can be used only while its interface is claimed from the kernel
    // driver; the HID host needs no claim.
    if (pHost->getType() == PORT_TYPE_USB_CDC && pHost->claimInterface(mHandle, mInterface) != 0)
        throw UsbDriverException(this);
    // The thread starts last, once the handle, endpoints and interface are final, so a throw above
    // leaves no thread running.
    mReadThread = std::thread([this] { readerLoop(); });
}

HidReportDriver::~HidReportDriver()
{
    stopReader("HidReportDriver");
}

void HidReportDriver::stopReader(const char* name)
{
    // Clearing mRunning lets the loop exit after its current read, which waits at most
    // mReadTimeout, and join waits for that. A second call, such as the base destructor's after a
    // derived one, finds the thread not joinable and does nothing.
    mRunning = false;
    try {
        if (mReadThread.joinable())
            mReadThread.join();
    } catch (const std::system_error& e) {
        DBG_ERROR("%s: Thread::join() threw exception %s", name, e.what());
    }
}

void HidReportDriver::readerLoop()
{
    std::uint8_t report[kHidReportSize];
    while (mRunning) {
        int transferred = 0;
        // A finite wait: the thread sleeps in the kernel while the device is quiet and sees
        // mRunning cleared within one time-out.
        const int result = mpPortHost->read(mHandle, mInEndpoint, report, sizeof(report), &transferred,
                                            static_cast<std::uint32_t>(mReadTimeout));
        // Only a CDC host's time-out code counts as an idle wait; on any other host type every
        // negative status ends the thread.
        const bool timedOut = mpPortHost->getType() == PORT_TYPE_USB_CDC && result == kBulkTimeout;
        if (result < 0 && !timedOut) {
            // The error is left for read to report once; the thread ends here, so later reads only
            // drain what is already queued.
            mReadError = true;
            return;
        }
        if (transferred <= 0)
            continue;
        const auto payload = hidReportPayload(report, static_cast<std::size_t>(transferred));
        {
            std::lock_guard<std::mutex> lock(mRxMutex);
            mRxQueue.insert(mRxQueue.end(), payload.begin(), payload.end());
            // The activity time is kept in whole seconds and changes under the same lock read
            // uses.
            mLastActivity = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        }
        mRxCondition.notify_all();
    }
}

bool HidReportDriver::write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written)
{
    std::uint32_t done = 0;
    while (done < size) {
        std::uint8_t report[kHidReportSize];
        const std::size_t n = packHidReport(report, data + done, size - done);
        int transferred = 0;
        const int result = mpPortHost->write(mHandle, mOutEndpoint, report, sizeof(report), &transferred,
                                             static_cast<std::uint32_t>(mWriteTimeout));
        // Every report is sent whole, so anything short of 64 transferred bytes fails: 130 bytes
        // go out as reports with 62, 62 and 6 payload bytes.
        if (result < 0 || transferred != static_cast<int>(sizeof(report))) {
            if (written)
                *written = done;
            // A failed report also stops the reader thread after its current read; written counts
            // only the payload of reports fully sent.
            mRunning = false;
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (written)
        *written = done;
    return true;
}

bool HidReportDriver::read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received)
{
    // exchange reports a reader failure once: this call returns false and clears it, and later
    // calls drain what remains and then return 0.
    if (mReadError.exchange(false))
        return false;
    std::unique_lock<std::mutex> lock(mRxMutex);
    // The wait is skipped when bytes are already queued; otherwise it ends after at most 10 ms, or
    // as soon as the reader queues something.
    if (mRxQueue.empty() && !mRxCondition.wait_for(lock, kQueueWait, [this] { return !mRxQueue.empty(); })) {
        if (received)
            *received = 0;
        return true;
    }
    // The oldest bytes come out first: with 100 queued and a size of 64, 64 are taken and 36 stay
    // for the next call.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size, mRxQueue.size()));
    std::copy_n(mRxQueue.begin(), n, buffer);
    mRxQueue.erase(mRxQueue.begin(), mRxQueue.begin() + n);
    if (received)
        *received = n;
    return true;
}

std::size_t HidReportDriver::queuedBytes()
{
    std::lock_guard<std::mutex> lock(mRxMutex);
    return mRxQueue.size();
}

void HidReportDriver::dropQueued()
{
    std::lock_guard<std::mutex> lock(mRxMutex);
    // Holding the reader's mutex means a report being queued is either dropped whole or kept
    // whole.
    mRxQueue.clear();
}

void HidReportDriver::touchActivity()
{
    std::lock_guard<std::mutex> lock(mRxMutex);
    mLastActivity = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------------------------
// OstrelDriver, GenericHID

OstrelDriver::OstrelDriver(const UsbPortInfo* pInfo, UsbPortHost* pHost) : HidReportDriver(pInfo, pHost) {}

OstrelDriver::~OstrelDriver()
{
    // The reader thread uses this object's host and handle: stop it before anything goes.
    stopReader("OstrelDriver");
}

UsbDriver* OstrelDriver::create(const UsbPortInfo* pInfo, UsbPortHost* pHost)
{
    // The caller owns the returned driver; a failed open or claim throws out of the constructor
    // instead of returning null.
    return new OstrelDriver(pInfo, pHost);
}

GenericHID::GenericHID(const UsbPortInfo* pInfo, UsbPortHost* pHost) : HidReportDriver(pInfo, pHost) {}

GenericHID::~GenericHID()
{
    // As in OstrelDriver, the thread is joined here, before any base part of the object is
    // destroyed.
    stopReader("GenericHID");
}

UsbDriver* GenericHID::create(const UsbPortInfo* pInfo, UsbPortHost* pHost)
{
    return new GenericHID(pInfo, pHost);
}

bool GenericHID::write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written)
{
    const bool ok = HidReportDriver::write(data, size, written);
    // Only a write that sent every byte updates the activity time.
    if (ok)
        touchActivity();
    return ok;
}

} // namespace Duraridev
