// A directory-listing answer of a file-system device: the entries the Talvo commands walk. A
// malformed answer appends nothing; every accepted name becomes a child path and, for the
// screenshot collection, a safe file name.
#include "Common/SafePath.h"
#include "Tasks/NspTaskFile.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<Task::NSP::DirectoryRead::DirEntry> entries;
    bool last = false;
    const std::vector<std::uint8_t> payload(data, data + size);
    if (!Task::NSP::DirectoryRead::parseEntries(std::span<const std::uint8_t>(payload), entries, last) &&
        !entries.empty())
        std::abort();
    for (const auto& entry : entries) {
        const std::string child = "0:/scrshots/" + entry.name;
        const std::size_t dot = entry.name.rfind('.');
        const std::string safe =
            Util::safeFileName(dot == std::string::npos ? entry.name : entry.name.substr(0, dot));
        if (safe.empty() || safe.find('/') != std::string::npos || safe == "." || safe == ".." ||
            child.empty())
            std::abort();
    }
    return 0;
}
