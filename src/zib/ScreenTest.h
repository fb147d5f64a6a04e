// The screen test: a 2048-byte picture from standard input shown on the device, either through
// the display commands of the current NSP device (capture, lock, sixteen 128-byte buffers) or,
// with "--notification-id", as a TML user notification handed to the mobile device service.
// Main thread only.
#pragma once

#include <functional>
#include <string>

constexpr std::size_t kScreenTestPictureSize = 2048;

// The mobile device service's TML delivery (0 on success, -1 on failure); empty while the
// front end has no device service, and the notification path then ends with -1.
extern std::function<int(const std::string& tml)> screentestTmlService;

int screentest();
int screentest_sendimage();
int screentest_clear();

// The notification document of a picture; the id is XML-escaped.
std::string screentestNotification(const std::string& notificationId, const unsigned char* picture);
