// Production and service commands: built-in tests of an NSP watch of the Kestiva family, its
// self-test results and its own serial number, and the factory EEPROM records of a ZAR dive
// computer. Each waits for a device, prints its outcome on standard output and returns 0 or -1.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

int start_service_tests();
int start_flash_test();
int start_flash_random_test();
// Appends the result text to `results`.
int get_selftest_results(std::string& results);
int write_devserialnumber();
int read_devserialnumber();
int setSerial(std::uint32_t serial);
int setMagCTO(std::uint16_t value);

// The 5-byte serial record: the number's decimal digit pairs as bytes, then their XOR with 4.
std::array<std::uint8_t, 5> serialRecord(std::uint32_t serial);
// EEPROM address of the serial record for a family text: 36 for the second-generation models,
// 35 for every other family.
std::uint32_t serialRecordAddress(const std::string& family);
