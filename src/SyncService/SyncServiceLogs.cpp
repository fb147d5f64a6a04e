// Log sending: the bundle a host asks for, and the rotated debug-log file after each rotation.
// Every upload uses a proxy facade of its own, made for that one upload.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "REST/LogBundle.h"
#include "REST/PellumService.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

bool SyncServiceImplementation::sendLogs(const LogBuffers* buffers)
{
    auto service = std::make_shared<Vivoda::PellumService>(mAppKey, mServiceType);

    std::string user;
    std::string userKey;
    if (mpClient)
        mpClient->getUser(user, userKey, "");
    service->setUser(user);
    if (mpClient)
        service->setAppName(mpClient->getAppName());

    // The host's buffers always join the bundle; a Zunt watch adds its event log.
    Vivoda::ExtraFiles bundle = buffers ? *buffers : Vivoda::ExtraFiles();
    if (auto zunt = std::dynamic_pointer_cast<ZuntDevice>(getCurrentDevice()))
        bundle = Vivoda::getEventLog(zunt->getSerialNumber(), zunt->loadEventLog(), &bundle);

    const Vivoda::ServiceCode code = service->sendLogs(std::filesystem::path(mTmpPath.string()),
                                                       std::filesystem::path(mDataPath.string()), &bundle);
    return code == Vivoda::ServiceOk;
}

void SyncServiceImplementation::sendLog(const std::string& fileName)
{
    // The rotation thread: nothing may leave it.
    try {
        boost::system::error_code error;
        if (!boost::filesystem::exists(fileName, error))
            return;

        auto service = std::make_shared<Vivoda::PellumService>(mAppKey, mServiceType);
        if (mpClient) {
            std::string user;
            std::string userKey;
            mpClient->getUser(user, userKey, "");
            service->setUser(user);
            service->setAppName(mpClient->getAppName());
        }
        service->sendAutonomicLogs(std::filesystem::path(mTmpPath.string()), std::filesystem::path(fileName),
                                   nullptr);
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation::sendLog: %s", e.what());
    }
}

} // namespace Vermila
