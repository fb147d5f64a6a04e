// Helpers for the front end's tests: an in-memory test device, a scratch working directory and
// a reset of the front end's process-wide state.
#pragma once

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Duraridev/Port/SerialPortHost.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ZibTest
{

using Bytes = std::vector<std::uint8_t>;

// A device with EEPROM and external flash held in memory. `failRead` fails the n-th read (from
// 1) with `failResult`; `onRead` runs before every read (to lose the device midway).
class MemoryDevice : public EndDevice
{
  public:
    // The family and protocol given here are what getDeviceFamily and getProtocol report; by
    // default the device is family "Test" on protocol 4.
    MemoryDevice(std::string family = "Test", int protocol = 4)
        : mFamily(std::move(family)), mProtocol(protocol)
    {
    }
    bool queryDevice() override { return true; }
    std::string getName() override { return name; }
    std::string getSerialNumber() override { return serial; }
    std::string getClassName() override { return "MemoryDevice"; }
    std::string getDeviceFamily() override { return mFamily; }
    int getProtocol() override { return mProtocol; }
    // Both sizes follow the byte vectors, so a test sizes the device by filling or resizing eeprom
    // and extFlash.
    std::uint32_t getEepromSize() override { return static_cast<std::uint32_t>(eeprom.size()); }
    std::uint32_t getExtFlashSize() override { return static_cast<std::uint32_t>(extFlash.size()); }

    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override
    {
        return readFrom(eeprom, address, buffer, length);
    }
    DeviceResult readExtFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override
    {
        return readFrom(extFlash, address, buffer, length);
    }
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override
    {
        // The write is logged before the bounds check, so a write that writeTo refuses still shows
        // up in `writes`.
        writes.push_back({address, length});
        return writeTo(eeprom, address, data, length);
    }
    DeviceResult writeExtFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override
    {
        writes.push_back({address, length});
        return writeTo(extFlash, address, data, length);
    }
    DeviceResult eraseExtFlash(std::uint32_t address, std::uint32_t length) override
    {
        // The sum is taken in 64 bits so it cannot wrap: address 0xFFFFFFFF with length 2 would
        // wrap to 1 in 32 bits and pass. Unlike writes, an erase is logged only once it is in
        // range.
        if (std::uint64_t(address) + length > extFlash.size())
            return DEVICE_RESULT_ERROR;
        erases.push_back({address, length});
        // Erased bytes read back as 0xFF.
        std::fill(extFlash.begin() + address, extFlash.begin() + address + length, 0xFF);
        return DEVICE_RESULT_OK;
    }
    DeviceResult setExtFlash(const void* image, std::uint32_t length) override
    {
        const auto* p = static_cast<const std::uint8_t*>(image);
        // The image is kept in handedImage and leaves extFlash as it was.
        handedImage.assign(p, p + length);
        return DEVICE_RESULT_OK;
    }
    bool setFakeSerial(const std::string& s) override
    {
        // A serial longer than 16 characters is refused and the old serial stays.
        if (s.size() > 16)
            return false;
        serial = s;
        return true;
    }

    struct Span {
        std::uint32_t address;
        std::uint32_t length;
        // The defaulted comparison lets recorded spans be compared with expected ones through ==.
        bool operator==(const Span&) const = default;
    };

    std::string name = "MemWatch";
    std::string serial = "MEM0001";
    Bytes eeprom;
    Bytes extFlash;
    Bytes handedImage;
    std::vector<Span> reads;
    std::vector<Span> writes;
    std::vector<Span> erases;
    // 0 never matches, because reads are counted from 1.
    int failRead = 0;
    DeviceResult failResult = DEVICE_RESULT_ERROR_TIMEOUT;
    std::function<void(int)> onRead;

  private:
    DeviceResult readFrom(const Bytes& area, std::uint32_t address, std::uint8_t* buffer,
                          std::uint32_t length)
    {
        // EEPROM and flash reads share one log, so n counts both areas. onRead sees n before the
        // failure and bounds checks, and an injected failure wins over an out-of-range request.
        reads.push_back({address, length});
        const int n = static_cast<int>(reads.size());
        if (onRead)
            onRead(n);
        if (n == failRead)
            return failResult;
        // Same 64-bit check as for erases; a read past the end returns NOT_VALID_DATA and leaves
        // the buffer untouched.
        if (std::uint64_t(address) + length > area.size())
            return DEVICE_RESULT_NOT_VALID_DATA;
        std::copy(area.begin() + address, area.begin() + address + length, buffer);
        return DEVICE_RESULT_OK;
    }
    DeviceResult writeTo(Bytes& area, std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
    {
        if (std::uint64_t(address) + length > area.size())
            return DEVICE_RESULT_NOT_VALID_DATA;
        std::copy(data, data + length, area.begin() + address);
        return DEVICE_RESULT_OK;
    }
    std::string mFamily;
    int mProtocol;
};

// Fills deterministic bytes from a linear congruential step; the same size and seed always give
// the same bytes. With seed 1 the state starts at 2654435762, and each byte is bits 16 to 23 of
// the state after the next step.
inline Bytes pattern(std::size_t size, std::uint32_t seed = 1)
{
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

inline Bytes readFile(const std::filesystem::path& path)
{
    return TestSupport::readFileBytes(path);
}

// Every regular file below `root`, by relative path, with its bytes.
inline std::map<std::string, Bytes> treeOf(const std::filesystem::path& root)
{
    // Keys use '/' separators whatever the platform, and the map orders the files by path.
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), root).generic_string()] = readFile(e.path());
    return files;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& data)
{
    TestSupport::writeFileBytes(path, data);
}

inline void writeText(const std::filesystem::path& path, const std::string& text)
{
    // Creates or truncates the file and writes the text as it is.
    std::ofstream out(path);
    out << text;
}

// A fresh directory that is the working directory for the fixture's lifetime.
class ScratchDir
{
  public:
    ScratchDir()
    {
        mOld = std::filesystem::current_path();
        // The process id and the per-process counter keep directories from parallel test processes
        // and from successive fixtures apart; remove_all clears any leftover of the same name.
        mDir = std::filesystem::temp_directory_path() /
               ("zib-test-" + std::to_string(::getpid()) + "-" + std::to_string(s_counter++));
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
        std::filesystem::current_path(mDir);
    }
    ~ScratchDir()
    {
        // The error_code overloads keep the destructor from throwing. The old working directory is
        // restored before the scratch directory is removed.
        std::error_code ec;
        std::filesystem::current_path(mOld, ec);
        std::filesystem::remove_all(mDir, ec);
    }
    const std::filesystem::path& path() const { return mDir; }

  private:
    // Shared by every ScratchDir in the process, so each one gets a new number.
    static inline int s_counter = 0;
    std::filesystem::path mOld;
    std::filesystem::path mDir;
};

// Makes `device` the current device, as a wait would.
inline void makeCurrent(std::shared_ptr<EndDevice> device)
{
    // Holds deviceMutex so the swap of s_pEndDevice is made under the same lock as other code that
    // takes it.
    std::lock_guard<std::mutex> lock(deviceMutex);
    s_pEndDevice = std::move(device);
}

// Lists one pseudo-terminal as a serial device.
class PtySerialPortHost : public Duraridev::SerialPortHost
{
  public:
    explicit PtySerialPortHost(std::string path) : SerialPortHost(nullptr), mPath(std::move(path)) {}
    void getAvailablePorts(Duraridev::PortInfoArray& ports) override
    {
        // Reports only the one path, whatever ports the machine has.
        ports.push_back(std::make_shared<Duraridev::SerialPortInfo>(mPath, kDescription));
    }

  private:
    std::string mPath;
};

// Front-end state back to its start values.
class FrontEndTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Starts each test with error-only logging, no current device, quiet output off, no fake
        // serial and a 5 ms poll interval, so that waits react quickly.
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        releaseDevices();
        quiet = 0;
        fakeDeviceSerial.clear();
        setWaitPollInterval(5);
    }
    void TearDown() override
    {
        releaseDevices();
        // Puts back the 100 ms interval and removes any cancel action a test installed.
        setWaitPollInterval(100);
        setCancelAction(nullptr);
    }
};

// Returns once a wait has installed its SIGINT handler (userCancel): a SIGINT raised before that
// would end the test program with the default action.
inline void awaitSigintHandler()
{
    for (;;) {
        // A null new action makes sigaction only read the current handler and change nothing.
        struct sigaction action {
        };
        ::sigaction(SIGINT, nullptr, &action);
        if (action.sa_handler == &userCancel)
            return;
        // Polls every millisecond with no limit, so it blocks for as long as no wait installs the
        // handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace ZibTest
