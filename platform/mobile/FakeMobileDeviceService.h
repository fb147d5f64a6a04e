// A scripted mobile device service for tests: answers from its fields, records the calls, and
// reports connection changes and progress to its listener from a thread of its own when asked.
#pragma once

#include "platform/mobile/MobileDeviceService.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Mobile
{

class FakeMobileDeviceService : public MobileDeviceService
{
  public:
    // Waits for a pending connection report, so that report's thread never outlives the service.
    ~FakeMobileDeviceService() override { join(); }

    void setListener(ServiceListener* listener) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken under the same mutex the notifier threads hold, so changing the listener waits for
        // any report in progress.
        mListener = listener;
    }

    // Reports a connection change from a thread of the service, as the real one does.
    void reportConnection(bool connected)
    {
        // Joins the earlier report first, because assigning to a joinable std::thread terminates
        // the program.
        join();
        // Returns without waiting; call join() before checking what the listener received.
        mNotifier = std::thread([this, connected] {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mListener)
                mListener->deviceConnectionChanged(connected);
        });
    }
    // Reports the percentages, in order, from a thread of the service; waits for them.
    void reportProgress(const std::vector<int>& percents)
    {
        join();
        // Runs on its own thread but is joined at once, so every percentage has been delivered
        // when this returns; the mutex is held for the whole series.
        std::thread([this, percents] {
            std::lock_guard<std::mutex> lock(mMutex);
            for (int p : percents)
                if (mListener)
                    mListener->firmwareUpdateProgress(p);
        }).join();
    }
    void join()
    {
        if (mNotifier.joinable())
            mNotifier.join();
    }

    OperationResult runDeviceSync(const std::string&) override
    {
        calls.push_back("runDeviceSync");
        return syncResult;
    }
    bool writeTmlData(const std::string& data, std::string& answer, const std::string& target) override
    {
        calls.push_back("writeTmlData");
        tmlWritten = data;
        tmlTarget = target;
        answer = tmlAnswer;
        return tmlOk;
    }
    bool connectBlePeripheral(std::string& deviceId, int) override
    {
        calls.push_back("connectBlePeripheral");
        connectedId = deviceId;
        // The hook runs synchronously on the caller's thread, after connectedId is recorded and
        // before connectOk is returned.
        if (onConnect)
            onConnect();
        return connectOk;
    }
    int runFirmwareUpdate(bool flag, const std::string& firmware, const std::string&) override
    {
        calls.push_back("runFirmwareUpdate");
        firmwareFlag = flag;
        firmwareGiven = firmware;
        // Any scripted progress is fully delivered to the listener before firmwareCode is
        // returned.
        if (!progress.empty())
            reportProgress(progress);
        return firmwareCode;
    }
    OperationResult loadMovesToJson(std::map<std::string, std::string>& files, const std::string&) override
    {
        calls.push_back("loadMovesToJson");
        files = moveFiles;
        return loadResult;
    }
    OperationResult loadSportModes(std::string& jsonFile, const std::string&) override
    {
        calls.push_back("loadSportModes");
        jsonFile = sportModesFile;
        return sportModesResult;
    }
    OperationResult saveSportModes(const std::string&) override
    {
        calls.push_back("saveSportModes");
        return sportModesResult;
    }
    std::string latestFirmware() override
    {
        calls.push_back("latestFirmware");
        return latest;
    }
    bool isFirmwareUpdateAvailable(const std::string& firmware) override
    {
        calls.push_back("isFirmwareUpdateAvailable");
        askedFirmware = firmware;
        return updateAvailable;
    }
    bool fetchSgeeFiles(std::string& gpsFile, std::string& glonassFile) override
    {
        calls.push_back("fetchSgeeFiles");
        // When no files are available, both output strings are left as the caller passed them.
        if (sgeeAvailable) {
            gpsFile = gpsPath;
            glonassFile = glonassPath;
        }
        return sgeeAvailable;
    }
    int writeSgeeFiles(const std::string& gpsFile, const std::string& glonassFile) override
    {
        calls.push_back("writeSgeeFiles");
        sgeeWritten = {gpsFile, glonassFile};
        return sgeeCode;
    }

    // Answers.
    OperationResult syncResult, loadResult, sportModesResult;
    std::map<std::string, std::string> moveFiles;
    std::string sportModesFile, tmlAnswer, latest, gpsPath, glonassPath;
    bool tmlOk = true, connectOk = true, updateAvailable = false, sgeeAvailable = false;
    // Both codes default to 200, and answers default to success except updateAvailable and
    // sgeeAvailable.
    int firmwareCode = 200, sgeeCode = 200;
    std::vector<int> progress;
    std::function<void()> onConnect;
    // What was asked.
    std::vector<std::string> calls;
    std::string tmlWritten, tmlTarget, connectedId, firmwareGiven, askedFirmware;
    // Holds true until runFirmwareUpdate overwrites it with the flag it was given.
    bool firmwareFlag = true;
    // Holds the GPS path, then the GLONASS path, from the last writeSgeeFiles call.
    std::vector<std::string> sgeeWritten;

  private:
    std::mutex mMutex;
    // Read only by notifier threads under mMutex; null means reports are dropped.
    ServiceListener* mListener = nullptr;
    std::thread mNotifier;
};

} // namespace Mobile
