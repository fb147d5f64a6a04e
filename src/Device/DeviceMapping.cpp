// The built-in device mapping: config/Devices.xml, taken into the library when it is built, so
// the shipped file and the built-in mapping are one source. The build names the file in
// ZIB_DEVICES_XML (and makes this object depend on it); without it the built-in mapping is an
// empty one.
#include "Device/DeviceManager.h"

#ifdef ZIB_DEVICES_XML
// The file's bytes between two symbols, followed by a zero byte.
__asm__(".section .rodata\n"
        ".global zib_devices_xml_begin\n"
        ".global zib_devices_xml_end\n"
        ".balign 16\n"
        "zib_devices_xml_begin:\n"
        ".incbin \"" ZIB_DEVICES_XML "\"\n"
        "zib_devices_xml_end:\n"
        ".byte 0\n"
        ".previous\n");
// Ties the object to the file's contents for compiler caches.
extern "C" const char zib_devices_xml_sha256[] = ZIB_DEVICES_XML_SHA256;
extern "C" const char zib_devices_xml_begin[];
extern "C" const char zib_devices_xml_end[];

std::string DeviceManager::getBuiltInMapping()
{
    return std::string(zib_devices_xml_begin, zib_devices_xml_end);
}
#else
std::string DeviceManager::getBuiltInMapping()
{
    return "<devices/>";
}
#endif
