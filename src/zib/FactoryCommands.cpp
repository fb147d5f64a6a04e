/*
 * Runs the factory and service commands on the device that discovery reports. Each command waits
 * with waitForEndDevice, takes currentDevice and checks it (by family text, by KestivaDevice type
 * or by ZAR protocol), then runs one NSP task on it or writes one record to its EEPROM.
 * startDeviceTest carries the three built-in tests, and zarDevice with writeZarEeprom carries the
 * two EEPROM writes. read_devserialnumber leaves the serial it reads in devserialNumber, the value
 * that write_devserialnumber sends.
 */
#include "zib/FactoryCommands.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "Device/Kestiva/KestivaTasks.h"

#include <iostream>
#include <memory>

namespace
{

// Protocol number that zarDevice waits for and then compares with the device's own.
constexpr int kZarProtocol = 5;
// EEPROM address of the three-byte record that setMagCTO writes.
constexpr std::uint32_t kMagCtoAddress = 280;

// Waits with protocol 0, unlike zarDevice, and runs TaskType only on a device whose family text is
// exactly "Kestiva"; any other family fails without running anything.
template <class TaskType> int startDeviceTest(const char* message)
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    const std::string family = device->getDeviceFamily();
    if (family != "Kestiva") {
        if (!quiet)
            std::cout << "Invalid device family: " << family << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << message << std::endl;
    // The task gets a raw pointer; `device`, declared before the task, keeps the device owned
    // until after the task is destroyed.
    TaskType task(device.get());
    const Task::TaskResult result = task.runTask();
    if (!quiet) {
        if (result == Task::TASK_RESULT_OK)
            std::cout << "Done." << std::endl;
        else if (result == Task::TASK_RESULT_NOT_SUPPORTED)
            std::cout << "Feature not supported." << std::endl;
        else
            std::cout << "Failed: " << static_cast<int>(result) << std::endl;
    }
    // The outcome is also the command's result: a test that did not start is a failure.
    return result == Task::TASK_RESULT_OK ? 0 : -1;
}

void printTaskError(const Task::DeviceTask& task)
{
    if (!quiet)
        std::cout << std::endl
                  << "Error: " << Task::DeviceTask::taskResultStr(task.taskResult()) << std::endl
                  << std::endl;
}

// The current device when it speaks the ZAR protocol. The wait returns an already current
// device of any protocol, so the protocol is checked here too, with the wait's message.
std::shared_ptr<EndDevice> zarDevice()
{
    if (!waitForEndDevice(kZarProtocol))
        return nullptr;
    std::shared_ptr<EndDevice> device = currentDevice();
    // A null current device passes this check and is returned as null, which both callers treat as
    // failure.
    if (device && device->getProtocol() != kZarProtocol) {
        if (!quiet)
            std::cout << "Failed: command requires device protocol " << getProtocolName(kZarProtocol)
                      << ", device uses " << getProtocolName(device->getProtocol()) << std::endl;
        return nullptr;
    }
    return device;
}

int writeZarEeprom(EndDevice& device, std::uint32_t address, const std::uint8_t* bytes, std::uint32_t length)
{
    // The error line is printed even with quiet set; only the "Done." line depends on it.
    const DeviceResult result = device.writeEeprom(address, bytes, length);
    if (result != DEVICE_RESULT_OK) {
        std::cout << std::endl << "Error: " << EndDevice::getResultStr(result) << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << std::endl << "Done." << std::endl;
    return 0;
}

} // namespace

int start_service_tests()
{
    return startDeviceTest<Task::NSP::NspTaskStartServiceTests>("Starting service tests in the device...");
}

int start_flash_test()
{
    return startDeviceTest<Task::NSP::NspTaskStartFlashTest>("Starting flash test in the device...");
}

int start_flash_random_test()
{
    return startDeviceTest<Task::NSP::NspTaskStartFlashRandomTest>(
        "Starting flash random test in the device...");
}

int get_selftest_results(std::string& results)
{
    // currentDevice is asked only after a successful wait; either failure ends with the same
    // message.
    const std::shared_ptr<EndDevice> device = waitForEndDevice(0) ? currentDevice() : nullptr;
    if (!device) {
        if (!quiet)
            std::cout << "No end device." << std::flush;
        return -1;
    }
    // The family is checked here by the device's dynamic type, not by its family text.
    if (!std::dynamic_pointer_cast<KestivaDevice>(device)) {
        if (!quiet)
            std::cout << "Not supported family" << std::flush;
        return -1;
    }
    if (!quiet)
        std::cout << "Reading self test results ..." << std::endl;
    Task::NSP::NspTaskReadSelfTestResults task(device.get());
    if (task.runTask() != Task::TASK_RESULT_OK) {
        std::cout << std::endl
                  << "Error: " << Task::DeviceTask::taskResultStr(task.taskResult()) << std::endl;
        return -1;
    }
    // Printed even with quiet set, and added to whatever `results` already holds.
    std::cout << task.getResultsStr() << std::endl;
    results += task.getResultsStr();
    return 0;
}

int write_devserialnumber()
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    // A device of another family is left unchanged and still counts as success, unlike in
    // read_devserialnumber, which fails.
    if (device->getDeviceFamily() != "Kestiva")
        return 0;
    Task::NSP::NspTaskWriteDevSerialNumber task(device.get());
    task.setDevSerial(devserialNumber.c_str(), devserialNumber.size());
    if (task.runTask() != Task::TASK_RESULT_OK) {
        printTaskError(task);
        return -1;
    }
    if (!quiet)
        std::cout << std::endl << "Done." << std::endl;
    return 0;
}

int read_devserialnumber()
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (device->getDeviceFamily() != "Kestiva") {
        if (!quiet)
            std::cout << std::endl << "Error: Operation not supported in the device." << std::endl;
        return -1;
    }
    Task::NSP::NspTaskReadDevSerialNumber task(device.get());
    if (task.runTask() != Task::TASK_RESULT_OK) {
        printTaskError(task);
        return -1;
    }
    // One zeroed byte past kSerialSize ends the text even when the serial fills the whole field.
    char field[Task::NSP::SerialNumberCommand::kSerialSize + 1] = {};
    task.getData(field);
    const std::string serial(field);
    if (!quiet)
        std::cout << "Serial: " << serial << std::endl;
    // Kept in the option, so a later write_devserialnumber sends it.
    devserialNumber = serial;
    return 0;
}

std::array<std::uint8_t, 5> serialRecord(std::uint32_t n)
{
    std::array<std::uint8_t, 5> record{};
    // Splits the number into pairs of decimal digits: 12345678 gives 12, 34, 56 and 78, with the
    // check byte 12^34^56^78^4 = 92. record[0] keeps b0 modulo 256, so the first pair keeps its
    // value only below 256,000,000.
    const std::uint32_t b0 = n / 1000000;
    n -= b0 * 1000000;
    const std::uint32_t b1 = n / 10000;
    n -= b1 * 10000;
    const std::uint32_t b2 = n / 100;
    n -= b2 * 100;
    record[0] = static_cast<std::uint8_t>(b0);
    record[1] = static_cast<std::uint8_t>(b1);
    record[2] = static_cast<std::uint8_t>(b2);
    record[3] = static_cast<std::uint8_t>(n);
    record[4] = static_cast<std::uint8_t>(record[0] ^ record[1] ^ record[2] ^ record[3] ^ 4);
    return record;
}

std::uint32_t serialRecordAddress(const std::string& family)
{
    // Exact, case-sensitive comparison: "Vk7m" gives 36, while "VK7M" or "Vk7" gives 35.
    for (const char* f : {"VK", "Vk7m", "Vk2e", "Vk2r", "Vk5e"})
        if (family == f)
            return 36;
    return 35;
}

int setSerial(std::uint32_t serial)
{
    const std::shared_ptr<EndDevice> device = zarDevice();
    if (!device)
        return -1;
    const std::array<std::uint8_t, 5> record = serialRecord(serial);
    return writeZarEeprom(*device, serialRecordAddress(device->getDeviceFamily()), record.data(),
                          record.size());
}

int setMagCTO(std::uint16_t value)
{
    const std::shared_ptr<EndDevice> device = zarDevice();
    if (!device)
        return -1;
    // Only the value 1 writes three 0xFF bytes; every other value, 0 included, writes 00 00 02.
    const std::array<std::uint8_t, 3> record = value == 1 ? std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}
                                                          : std::array<std::uint8_t, 3>{0x00, 0x00, 0x02};
    return writeZarEeprom(*device, kMagCtoAddress, record.data(), record.size());
}
