// Arbitrary answers to a move upload through the proxy, over the fake transport: the real endpoint
// client, answer limits and readers, the 202 chain and its polls (without waiting). Byte 0 picks
// the upload form (even: "/Moves" JSON, odd: "/MovesBinary"), byte 1 the upload's status. The rest
// is split at 0xFF bytes: the upload's answer, then each poll's answer (status 200). Nothing may
// crash or hang, and no poll goes anywhere but the proxy's own server.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "REST/PellumService.h"
#include "Storage/LogLibrary.h"
#include "platform/http/FakeHttpTransport.h"
#include "tests/fuzz/RestFuzz.h"

namespace pt = boost::property_tree;

namespace
{

const char* const kProxy = "http://127.0.0.1:1417";

// The data directory with one move file; removed at exit.
const std::filesystem::path& dataDirectory()
{
    static const std::filesystem::path* const dir = [] {
        auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("zib-fuzz-moves-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*d);
        std::ofstream(*d / "move1.bin", std::ios::binary) << "PMEM move bytes";
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dataDirectory(), ignored);
        });
        return d;
    }();
    return *dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    restfuzz::quietLibrary(false);
    Vermila::LogLibrary::appInstance()->setDataPath(dataDirectory().string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int kStatuses[] = {200, 201, 202, 202, 400, 409, 500};
    const std::vector<std::string> pieces = restfuzz::pieces(data, size, 2);
    std::size_t next = 0;
    const int firstStatus = kStatuses[data[1] % std::size(kStatuses)];
    const auto fake = std::make_shared<platform::http::FakeHttpTransport>();
    fake->handler = [&](const platform::http::RequestMessage& request, const platform::http::TransferPlan&) {
        std::string origin = request.url.substr(0, std::string(kProxy).size());
        for (char& c : origin)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The authority ends at the first '/', '?' or '#': "http://127.0.0.1:1417?x" is the
        // proxy's own server, "http://127.0.0.1:14170/x" is not.
        if (origin != kProxy ||
            (request.url.size() > origin.size() &&
             std::string_view("/?#").find(request.url[origin.size()]) == std::string_view::npos))
            std::abort(); // a poll address off the proxy's server was followed
        platform::http::FakeHttpTransport::Answer answer;
        answer.status = next == 0 ? firstStatus : 200;
        answer.body = next < pieces.size() ? pieces[next] : std::string("{\"QV_HTTP_Status\":202}");
        ++next;
        return answer;
    };
    platform::http::setTransport(fake);
    {
        Vivoda::PellumService service("k", kProxy);
        service.setUserkey("u");
        service.setUser("fuzz@example.org");
        service.setSleeper([](std::chrono::seconds) { return true; });
        pt::ptree device;
        device.put("device.model", "Kelo");
        device.put("device.serial", "FUZZ1");
        device.put("device.version.software", "1.0.0");
        pt::ptree& entry = device.add_child("tml.DeviceLogBook.Summary.Entries.Entry", pt::ptree());
        entry.put("FileName", "move1.bin");
        entry.put("IsQvSynced", false);
        std::int32_t sent = 0;
        try {
            service.syncDeviceMoves(device, &sent, data[0] % 2 == 1);
        } catch (const std::exception&) {
            // A failure is the caller's to report; it must only not crash.
        }
    }
    platform::http::setTransport(nullptr);
    return 0;
}
