// A watch behind OstrelWatchLink that keeps what it is sent: the settings record, the waypoint
// list and the persistent memory's writes, with a failure that can be set per command.
#pragma once

#include "Device/Kestiva/Ostrel/OstrelWatchLink.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelTest
{

struct PmemWrite {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

class FakeLink : public Duraridev::Ostrel::OstrelWatchLink
{
  public:
    // The answer of the settings read (may be shorter or longer than the record).
    std::vector<std::uint8_t> settingsAnswer;
    std::vector<std::uint8_t> writtenSettings;
    // Stored waypoint records, in the watch's index order.
    std::vector<std::vector<std::uint8_t>> waypoints;
    std::vector<PmemWrite> writes;
    std::vector<std::uint32_t> finalized;
    // Every command in order: "read", "stream", "write", "count", "get", "erase", "set", "pmem",
    // "finalize".
    std::vector<std::string> commands;
    // A command name -> the result it fails with, from its n-th call on (1-based).
    std::map<std::string, std::pair<int, Task::TaskResult>> failures;
    // Indices whose get command fails.
    std::vector<std::uint16_t> unreadable;

    Task::TaskResult readSettings(std::span<std::uint8_t> record) override
    {
        if (auto r = step("read"))
            return r;
        std::copy_n(settingsAnswer.begin(), std::min(settingsAnswer.size(), record.size()), record.begin());
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult readSettingsStream(std::vector<std::uint8_t>& data) override
    {
        if (auto r = step("stream"))
            return r;
        data = settingsAnswer;
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult writeSettings(std::span<const std::uint8_t> record) override
    {
        if (auto r = step("write"))
            return r;
        writtenSettings.assign(record.begin(), record.end());
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult numWaypoints(std::uint32_t& count) override
    {
        if (auto r = step("count"))
            return r;
        count = countOverride ? *countOverride : static_cast<std::uint32_t>(waypoints.size());
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult getWaypoint(std::uint16_t index, std::span<std::uint8_t> record) override
    {
        if (auto r = step("get"))
            return r;
        if (index >= waypoints.size() ||
            std::find(unreadable.begin(), unreadable.end(), index) != unreadable.end())
            return Task::TASK_RESULT_ERROR;
        std::copy_n(waypoints[index].begin(), std::min(waypoints[index].size(), record.size()),
                    record.begin());
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult eraseWaypoints() override
    {
        if (auto r = step("erase"))
            return r;
        waypoints.clear();
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult setWaypoint(std::span<const std::uint8_t> record) override
    {
        if (auto r = step("set"))
            return r;
        waypoints.emplace_back(record.begin(), record.end());
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult writePmemRaw(std::uint32_t address, std::span<const std::uint8_t> data) override
    {
        if (auto r = step("pmem"))
            return r;
        writes.push_back({address, std::vector<std::uint8_t>(data.begin(), data.end())});
        return Task::TASK_RESULT_OK;
    }
    Task::TaskResult finalizePmem(std::uint32_t address) override
    {
        if (auto r = step("finalize"))
            return r;
        finalized.push_back(address);
        return Task::TASK_RESULT_OK;
    }

    std::optional<std::uint32_t> countOverride;

    std::size_t count(const std::string& command) const
    {
        const auto it = mCounts.find(command);
        return it == mCounts.end() ? 0 : it->second;
    }

  private:
    Task::TaskResult step(const std::string& command)
    {
        commands.push_back(command);
        ++mCounts[command];
        const auto it = failures.find(command);
        if (it != failures.end() && static_cast<int>(count(command)) >= it->second.first)
            return it->second.second;
        return Task::TASK_RESULT_OK;
    }

    std::map<std::string, std::size_t> mCounts;
};

} // namespace OstrelTest
