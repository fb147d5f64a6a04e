// Fake USB back ends: HID devices and raw USB devices held in memory, with reports and bulk
// transfers scripted by the test and recorded for it. Reads wait for their time-out like the
// real libraries, on a condition variable, so reader threads sleep instead of spinning.
#pragma once

#include "platform/usb/UsbBackends.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PortTest
{

using Bytes = std::vector<std::uint8_t>;

// What one fake device holds; shared between the backend and its open handles.
struct FakeHidState {
    // Guards every field below except reads; push and unplug notify arrived after releasing it, so
    // a read blocked in wait_for wakes up and can take the lock at once.
    std::mutex mutex;
    std::condition_variable arrived;
    // FIFO queue: push appends at the back and each read takes one whole report from the front.
    std::deque<Bytes> inReports;   // reports the device will send
    std::vector<Bytes> outReports; // reports the host wrote
    bool gone = false;             // reads, writes and string queries fail
    // The write still records every byte but returns the length minus this value; for example, a
    // 64-byte write with shortWriteBy 1 returns 63.
    int shortWriteBy = 0;          // a write takes this many bytes fewer
    // Atomic and counted before the lock is taken, so a test can read it while a reader thread
    // sits in wait_for.
    std::atomic<int> reads{0};     // read calls (to show the reader does not spin)
    std::string manufacturer = "Maker";
    std::string product = "Watch";
    std::string serial = "SN1";

    // Appends one report and wakes every waiting read. Handles opened on the same path share this
    // state, so whichever handle reads first gets the report.
    void push(Bytes report)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inReports.push_back(std::move(report));
        }
        arrived.notify_all();
    }
    // After this, queued reports are no longer delivered. Reads blocked in wait_for wake and
    // return -1, and writes and string queries fail too.
    void unplug()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = true;
        }
        arrived.notify_all();
    }
    // Returns a copy taken under the lock, so the test can inspect it while another thread keeps
    // writing.
    std::vector<Bytes> written()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return outReports;
    }
};

// Handle that does all of its work on the shared FakeHidState. Closing or dropping the handle
// leaves the state and any queued reports untouched.
class FakeHidDevice final : public platform::usb::HidDevice
{
  public:
    explicit FakeHidDevice(std::shared_ptr<FakeHidState> state) : mState(std::move(state)) {}
    int write(const std::uint8_t* data, std::size_t length) override
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->gone)
            return -1;
        mState->outReports.emplace_back(data, data + length);
        // Returns -1 once gone. Otherwise the report is stored in full and only the returned count
        // is shortened.
        return static_cast<int>(length) - mState->shortWriteBy;
    }
    int read(std::uint8_t* data, std::size_t length, int timeoutMs) override
    {
        ++mState->reads;
        std::unique_lock<std::mutex> lock(mState->mutex);
        // A negative time-out is capped at 1000 ms rather than waiting forever, so a test cannot
        // hang. The predicate handles spurious wake-ups and returns at once when a report is
        // already queued.
        mState->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 1000 : timeoutMs),
                                 [&] { return mState->gone || !mState->inReports.empty(); });
        // Gone is checked before the queue, so after unplug pending reports are never delivered.
        if (mState->gone)
            return -1;
        // Time-out with nothing queued returns 0, not an error.
        if (mState->inReports.empty())
            return 0;
        Bytes report = std::move(mState->inReports.front());
        mState->inReports.pop_front();
        // A report longer than the buffer is cut, and the rest is lost; for example, a 64-byte
        // report read into 8 bytes returns 8 and drops 56.
        const std::size_t n = std::min(length, report.size());
        std::copy_n(report.begin(), n, data);
        return static_cast<int>(n);
    }
    bool getManufacturer(std::string& out) override { return text(mState->manufacturer, out); }
    bool getProduct(std::string& out) override { return text(mState->product, out); }
    bool getSerialNumber(std::string& out) override { return text(mState->serial, out); }

  private:
    // Shared by the three string queries: all of them fail once the device is gone.
    bool text(const std::string& value, std::string& out)
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->gone)
            return false;
        out = value;
        return true;
    }
    std::shared_ptr<FakeHidState> mState;
};

// Keeps the enumerable device list under its own mutex, separate from each device's state mutex.
class FakeHidBackend final : public platform::usb::HidBackend
{
  public:
    struct Device {
        platform::usb::HidDeviceEntry entry;
        std::shared_ptr<FakeHidState> state;
    };

    // Returns the new device's state so the test can push reports, unplug it, or read what was
    // written.
    std::shared_ptr<FakeHidState> add(const std::string& path, std::uint16_t vid, std::uint16_t pid,
                                      std::uint32_t location)
    {
        auto state = std::make_shared<FakeHidState>();
        std::lock_guard<std::mutex> lock(mMutex);
        // The entry's fifth field is left at 0.
        mDevices.push_back({{path, vid, pid, location, 0}, state});
        return state;
    }
    // Drops the device from enumerate and open. Handles already open keep their shared state and
    // keep working until the state is unplugged.
    void remove(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::erase_if(mDevices, [&](const Device& d) { return d.entry.path == path; });
    }
    bool enumerate(std::vector<platform::usb::HidDeviceEntry>& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared first, so on failEnumerate the caller gets an empty list along with false.
        out.clear();
        if (failEnumerate)
            return false;
        for (const auto& d : mDevices)
            out.push_back(d.entry);
        return true;
    }
    std::unique_ptr<platform::usb::HidDevice> open(const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Every path asked for is recorded in call order, including paths that match no device.
        opened.push_back(path);
        for (const auto& d : mDevices)
            if (d.entry.path == path)
                return std::make_unique<FakeHidDevice>(d.state);
        // An unknown or removed path gives nullptr.
        return nullptr;
    }

    bool failEnumerate = false;
    std::vector<std::string> opened;

  private:
    std::mutex mMutex;
    std::vector<Device> mDevices;
};

// ---------------------------------------------------------------------------------------------

struct FakeUsbDevice {
    std::uint16_t vid = 0, pid = 0;
    std::uint8_t bus = 0, address = 0;
    // Incremented by getDeviceList (once per listed entry), ref and open, and decremented by unref
    // and close. A balanced caller leaves it where it started.
    int refs = 0;
    // Starts true. claimInterface clears it; releaseInterface and close set it again.
    bool kernelDriverBound = true;
    // Interface number to claimed flag. bulkTransfer checks only interfaces 0 and 1.
    std::map<int, bool> claimed;
    std::deque<Bytes> inTransfers;
    // One entry per OUT bulk transfer, in call order.
    std::vector<std::pair<std::uint8_t, Bytes>> outTransfers; // endpoint, bytes
    // Time-out of every control transfer, in call order.
    std::vector<unsigned> controlTimeouts;
    // Time-out of every bulk transfer, including calls that then fail.
    std::vector<unsigned> bulkTimeouts;
    bool gone = false;
    std::string product = "Bridge";
};

// Device refs and handles are both raw FakeUsbDevice pointers. All device fields are read and
// written under one mutex, and one condition variable wakes bulk reads for every device.
class FakeUsbBackend final : public platform::usb::UsbBackend
{
  public:
    // mAll owns the device, so the returned pointer stays valid after unplug for as long as the
    // backend lives. mAttached is the list getDeviceList reports.
    FakeUsbDevice* add(std::uint16_t vid, std::uint16_t pid, std::uint8_t bus, std::uint8_t address)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto device = std::make_unique<FakeUsbDevice>();
        device->vid = vid;
        device->pid = pid;
        device->bus = bus;
        device->address = address;
        mAttached.push_back(device.get());
        mAll.push_back(std::move(device));
        return mAll.back().get();
    }
    // Removes the device from the listing and marks it gone, then wakes any bulk read waiting on
    // it.
    void unplug(FakeUsbDevice* device)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            device->gone = true;
            std::erase(mAttached, device);
        }
        mArrived.notify_all();
    }
    void pushIn(FakeUsbDevice* device, Bytes bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            device->inTransfers.push_back(std::move(bytes));
        }
        mArrived.notify_all();
    }
    int refs(FakeUsbDevice* device)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return device->refs;
    }
    // Copy of a device's state under the lock.
    FakeUsbDevice snapshot(FakeUsbDevice* device)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return *device;
    }

    // Each listed device gains one ref, so the caller owes one unref per entry. Unplugged devices
    // are not listed.
    int getDeviceList(std::vector<platform::usb::UsbDeviceEntry>& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        out.clear();
        for (auto* d : mAttached) {
            ++d->refs;
            out.push_back({d, d->vid, d->pid, d->bus, d->address});
        }
        return 0;
    }
    void ref(platform::usb::UsbDeviceRef device) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++dev(device)->refs;
    }
    void unref(platform::usb::UsbDeviceRef device) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        --dev(device)->refs;
    }
    // Fails with -4 on an unplugged device. Otherwise the handle is the device pointer itself, and
    // the open holds a ref and counts in openHandles.
    int open(platform::usb::UsbDeviceRef device, platform::usb::UsbHandle* handle) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (dev(device)->gone)
            return -4;
        ++dev(device)->refs;
        *handle = device;
        ++openHandles;
        return 0;
    }
    // Drops every claim, marks the kernel driver bound again and gives back the ref taken by open.
    void close(platform::usb::UsbHandle handle) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& [n, on] : dev(handle)->claimed)
            on = false;
        dev(handle)->kernelDriverBound = true;
        --dev(handle)->refs;
        --openHandles;
    }
    // Handle and device are the same pointer, so no lookup is needed.
    platform::usb::UsbDeviceRef getDevice(platform::usb::UsbHandle handle) override { return handle; }
    int claimInterface(platform::usb::UsbHandle handle, int n) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (dev(handle)->gone)
            return -4;
        // Claims by interface number; bulkTransfer later accepts endpoints only while interface 0
        // or 1 is claimed.
        dev(handle)->claimed[n] = true;
        dev(handle)->kernelDriverBound = false;
        return 0;
    }
    int releaseInterface(platform::usb::UsbHandle handle, int n) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dev(handle)->claimed[n] = false;
        dev(handle)->kernelDriverBound = true;
        return 0;
    }
    int resetDevice(platform::usb::UsbHandle) override { return 0; }
    int setConfiguration(platform::usb::UsbHandle, int) override { return 0; }
    // Fixed indexes 1, 2 and 3; only index 2 maps to the product string in getStringAscii.
    int getStringIndexes(platform::usb::UsbHandle, std::uint8_t& m, std::uint8_t& p, std::uint8_t& s) override
    {
        m = 1;
        p = 2;
        s = 3;
        return 0;
    }
    int getStringAscii(platform::usb::UsbHandle handle, std::uint8_t index, std::string& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (dev(handle)->gone)
            return -4;
        // Index 2 gives the product, and any other index gives "s" plus its number; for example,
        // index 3 gives "s3". The return value is the string length.
        out = index == 2 ? dev(handle)->product : "s" + std::to_string(index);
        return static_cast<int>(out.size());
    }
    // No data moves: the call records its time-out and reports the full length as sent.
    int controlTransfer(platform::usb::UsbHandle handle, std::uint8_t, std::uint8_t, std::uint16_t,
                        std::uint16_t, std::uint8_t*, std::uint16_t length, unsigned timeoutMs) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dev(handle)->controlTimeouts.push_back(timeoutMs);
        return length;
    }
    int bulkTransfer(platform::usb::UsbHandle handle, std::uint8_t endpoint, std::uint8_t* data, int length,
                     int* transferred, unsigned timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        FakeUsbDevice* d = dev(handle);
        // Recorded before any failure check, so refused and failed calls show up too.
        d->bulkTimeouts.push_back(timeoutMs);
        if (transferred)
            *transferred = 0;
        if (d->gone)
            return -4;
        // Endpoints are claimed only through their interface; usbfs refuses the rest.
        if (!d->claimed[1] && !d->claimed[0])
            return -3;
        // By USB endpoint addressing, the high bit marks an IN endpoint. Without it, the transfer
        // is an OUT and completes at once with all bytes recorded.
        if (!(endpoint & 0x80)) {
            d->outTransfers.emplace_back(endpoint, Bytes(data, data + length));
            if (transferred)
                *transferred = length;
            return 0;
        }
        // A time-out of 0 waits at most 1000 ms instead of forever, and the predicate returns at
        // once when data is queued.
        mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs == 0 ? 1000 : timeoutMs),
                          [&] { return d->gone || !d->inTransfers.empty(); });
        if (d->gone)
            return -4;
        // Nothing arrived within the wait, so the call returns -7 with transferred left at 0.
        if (d->inTransfers.empty())
            return -7;
        Bytes bytes = std::move(d->inTransfers.front());
        d->inTransfers.pop_front();
        // A queued transfer longer than the buffer is cut and the rest is lost, as in the HID
        // read.
        const int n = std::min<int>(length, static_cast<int>(bytes.size()));
        std::copy_n(bytes.begin(), n, data);
        if (transferred)
            *transferred = n;
        return 0;
    }

    // Open handles not yet closed; changed only under the lock.
    int openHandles = 0;

  private:
    // Turns a device ref or handle back into the device it points to.
    static FakeUsbDevice* dev(void* p) { return static_cast<FakeUsbDevice*>(p); }
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::vector<std::unique_ptr<FakeUsbDevice>> mAll;
    // Devices currently plugged in; a subset of mAll.
    std::vector<FakeUsbDevice*> mAttached;
};

// A USB port rule as the device mapping gives it: a driver name and keys that must equal.
struct TestPortRule {
    std::string driver;
    boost::property_tree::ptree block;

    const std::string& getPortName() const { return driver; }
    // Every key in block must be present in tree with exactly the same string. An empty block
    // matches any tree.
    bool match(const boost::property_tree::ptree& tree) const
    {
        for (const auto& [key, value] : block) {
            const auto tested = tree.get_optional<std::string>(key);
            if (!tested || *tested != value.data())
                return false;
        }
        return true;
    }
};

// Builds a rule for tests. An empty pid puts no pid key in the block, so the rule matches any pid.
inline std::shared_ptr<TestPortRule> rule(const std::string& driver, const std::string& vid,
                                          const std::string& pid = {})
{
    auto r = std::make_shared<TestPortRule>();
    r->driver = driver;
    r->block.put("vid", vid);
    if (!pid.empty())
        r->block.put("pid", pid);
    return r;
}

} // namespace PortTest
