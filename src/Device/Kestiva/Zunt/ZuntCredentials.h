// Three small services of the Zunt watch: the web-service credentials it keeps as a TML path
// (user name and user key), the satellite-prediction files it keeps in the "GpsSGEE" and
// "GlonassSGEE" binary data areas, and the relay that hands the watch's own requests
// (message 18, served by NspRequestHandler) to the owning application's callback.
//
// Credentials are secrets: no value of them reaches the debug log, and stripCredentials takes
// them out of any tree before it is stored or logged.
#pragma once

#include "Device/DeviceResult.h"
#include "Device/Kestiva/Zunt/ZuntWatchLink.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

class NspRequestHandler;

namespace Zunt
{

class ZuntCredentials
{
  public:
    static constexpr const char* kCredentialsKey = "tml.DeviceSettings.Personal.QoveloCredentials";
    static constexpr const char* kQvUserNameKey = "tml.DeviceSettings.Personal.QoveloCredentials.UserName";
    static constexpr const char* kQvUserKeyKey = "tml.DeviceSettings.Personal.QoveloCredentials.UserKey";

    static DeviceResult saveQVCredentials(ZuntWatchLink& link, const std::string& userName,
                                          const std::string& userKey);
    // On success the two texts, each empty when the watch has none; untouched on failure.
    static DeviceResult loadQVCredentials(ZuntWatchLink& link, std::string& userName, std::string& userKey);
    // Puts the watch's credentials element at kCredentialsKey of `tree` (an empty element when
    // the watch's answer has none).
    static DeviceResult loadQVCredentials(ZuntWatchLink& link, boost::property_tree::ptree& tree);
    // Removes the credentials element from `tree`; true when there was one.
    static bool stripCredentials(boost::property_tree::ptree& tree);

    // Writes a satellite-prediction file into the area `areaName` (at most the area's Size
    // bytes, the file's start) and finalises it with the whole file's checksum. `deviceTree` is
    // the device's own tree; it is not changed (a missing area list is read from the watch into
    // a working copy). DEVICE_RESULT_ERROR, with nothing written, for an area the watch does not
    // list and an Address or Size of 0 or not a number.
    static DeviceResult updateSgeeFile(ZuntWatchLink& link, const boost::property_tree::ptree& deviceTree,
                                       const std::uint8_t* data, std::size_t length,
                                       const std::string& areaName);
};

// The application's handler of device requests, between the request handler and the owner.
// setRequestCallback runs on its caller's thread; nspRequestCB and the callback run on the NSP
// host's poll thread under the request handler's lock.
class ZuntRequestRelay
{
  public:
    typedef bool (*RequestCallback)(void* context, bool isSet, const std::string& request,
                                    std::string& response);

    // Stores the callback and installs nspRequestCB (this relay as context) in `handler`, or
    // removes the handler's callback when `callback` is null.
    void setRequestCallback(NspRequestHandler& handler, RequestCallback callback, void* context);
    static bool nspRequestCB(void* context, bool isSet, const std::string& request, std::string& response);
    // The application's answer; false when no callback is stored.
    bool handleNspRequest(bool isSet, const std::string& request, std::string& response);

  private:
    RequestCallback mRequestCallback = nullptr;
    void* mRequestCallbackContext = nullptr;
};

} // namespace Zunt
