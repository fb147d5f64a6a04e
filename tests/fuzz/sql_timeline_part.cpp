// Fuzzes the storing of timeline parts: the input is JSON text of a part (samples with
// "TimeISO8601", "Source" and "Events"), as the web service's timeline answer delivers it. Every
// part is saved both ways (pending and from the server), the pending events are listed, read
// back as trees and marked uploaded.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "Common/Exceptions.h"
#include "Common/StringConv.h"
#include "Common/debug.h"
#include "SQLservices/TimelineSqlService.h"
#include "Storage/LogLibrary.h"

using namespace TimelineSQLService;

namespace
{
std::string s_scratch;
void removeScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(s_scratch, ec);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A scratch data directory in memory where possible: every sample is its own transaction.
    std::string base = "/dev/shm";
    if (const char* tmp = std::getenv("TMPDIR"))
        base = tmp;
    std::string pattern = base + "/zib-sql-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        pattern = "/tmp/zib-sql-fuzz-XXXXXX";
        buffer.assign(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            std::abort();
    }
    s_scratch = buffer.data();
    std::atexit(removeScratch);
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    Vermila::LogLibrary::appInstance()->setDataPath(buffer.data());
    TimelineSqlService::appInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    boost::property_tree::ptree part;
    try {
        part = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const VermilaException&) {
        return 0;
    }
    TimelineSqlService* service = TimelineSqlService::appInstance();
    service->saveTimelinePart(part, "", "", true);
    service->saveTimelinePart(part, "", "fuzz", true);

    std::vector<std::string> sources{"fuzz"};
    for (const auto& sample : part)
        sources.push_back(sample.second.get<std::string>("Source", ""));
    for (const auto& source : sources) {
        std::vector<boost::shared_ptr<TimelineEvent>> events;
        service->getPendingTimelineEvents(source, &events);
        for (auto& event : events) {
            boost::property_tree::ptree tree;
            if (!event->toPtree(tree))
                std::abort(); // stored JSON text always reads back
            event->setPendingUpload(false);
            boost::system::error_code error;
            event->update(error);
        }
    }
    service->saveTimelinePart(part, "", "", false);
    return 0;
}
