// The log bundle.
//
// The archive is made under a reserved unique name ("tuvaro.XXXXXX.zip", created exclusively by
// mkstemps) and written as "<name>.part" beside it, then renamed over the reservation, so a
// reader never sees half an archive. Files of the log directory are packed by the library's zip
// writer; the in-memory files go in straight from memory (minizip), so the log directory is
// never written to.
#include "REST/LogBundle.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "Common/SafePath.h"
#include "Common/Zipper.h"
#include "Common/debug.h"

namespace fs = std::filesystem;

namespace Vivoda
{

namespace
{

constexpr int kBundleCompressionLevel = 7;
// How often a bundle is packed again after a file of the directory went away.
constexpr int kRepackLimit = 3;

// One deflated entry from memory, appended to the archive at `archive` (created when missing),
// plain zip without zip64, dated `modified` in local time.
bool addMemoryEntry(const fs::path& archive, const std::string& name, const std::vector<std::uint8_t>& bytes,
                    std::time_t modified)
{
    std::error_code ec;
    const int mode = fs::exists(archive, ec) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
    zipFile zf = zipOpen64(archive.c_str(), mode);
    if (!zf) {
        DBG_ERROR("makeZipFile() cannot open %s", archive.c_str());
        return false;
    }
    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    std::tm local{};
    ::localtime_r(&modified, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year);
    bool ok = zipOpenNewFileInZip3_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      kBundleCompressionLevel, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr,
                                      0, 0 /* no zip64 */) == ZIP_OK;
    if (ok) {
        const std::uint8_t* data = bytes.data();
        std::size_t left = bytes.size();
        while (ok && left > 0) {
            const auto chunk = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
            ok = zipWriteInFileInZip(zf, data, chunk) == ZIP_OK;
            data += chunk;
            left -= chunk;
        }
        ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
    }
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    if (!ok)
        DBG_ERROR("makeZipFile() cannot add %s", name.c_str());
    return ok;
}

// Packs into `archive` (which must not exist yet). `added` counts the entries written.
bool makeZipFile(const fs::path& archive, const fs::path& logSource, const ExtraFiles* files,
                 std::size_t& added)
{
    std::error_code ec;
    if (fs::exists(archive, ec)) {
        DBG_ERROR("makeZipFile() zipfile %s exists already.", archive.c_str());
        return false;
    }
    try {
        // The in-memory files take their names in the archive; a log file of the same name stays
        // on disk but out of the bundle, so no two entries share a name.
        std::set<std::string> memoryNames;
        std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> memory;
        if (files) {
            for (const auto& [name, bytes] : *files) {
                if (bytes.empty())
                    continue;
                const std::string entry = ::Util::safeFileName(name);
                if (memoryNames.insert(entry).second)
                    memory.emplace_back(entry, &bytes);
            }
        }

        std::vector<fs::path> logFiles;
        if (fs::is_directory(logSource)) {
            for (const auto& entry : fs::directory_iterator(logSource))
                if (entry.is_regular_file())
                    logFiles.push_back(entry.path());
        } else if (fs::is_regular_file(logSource)) {
            logFiles.push_back(logSource);
        } else {
            return false;
        }
        // The directory is live: a file listed above (a download's temporary file, say) can go
        // away before it is read. The archive is then packed again without it, a few times at
        // most; a bundle that keeps failing fails.
        for (int attempt = 0;; ++attempt) {
            Zipper::Zipper zipper(archive.string());
            added = 0;
            std::optional<std::size_t> vanished;
            for (std::size_t i = 0; i < logFiles.size() && !vanished; ++i) {
                const fs::path& file = logFiles[i];
                if (memoryNames.count(file.filename().string()))
                    continue;
                if (zipper.addFileToArchive(file.string()) != 0) {
                    if (attempt >= kRepackLimit)
                        return false;
                    vanished = i;
                    break;
                }
                ++added;
            }
            if (!vanished)
                break;
            DBG_INFO("makeZipFile() %s could not be packed; packing again without it",
                     logFiles[*vanished].filename().c_str());
            logFiles.erase(logFiles.begin() + static_cast<std::ptrdiff_t>(*vanished));
            fs::remove(archive, ec);
        }
        const std::time_t now = std::time(nullptr);
        for (const auto& [name, bytes] : memory) {
            if (!addMemoryEntry(archive, name, *bytes, now))
                return false;
            ++added;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        DBG_ERROR("makeZipFile() filesystem_error exception %s", e.what());
    } catch (const std::exception& e) {
        DBG_ERROR("makeZipFile() std::exception %s", e.what());
    }
    return false;
}

} // namespace

ExtraFiles getEventLog(const std::string& name, const boost::property_tree::ptree& eventLog,
                       const ExtraFiles* files)
{
    ExtraFiles out = files ? *files : ExtraFiles();
    if (!eventLog.empty()) {
        std::ostringstream xml;
        boost::property_tree::write_xml(
            xml, eventLog, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
        const std::string text = xml.str();
        out["EventLog_" + name + ".txt"] = std::vector<std::uint8_t>(text.begin(), text.end());
    }
    return out;
}

fs::path makeLogZip(const fs::path& destination, const fs::path& logSource, const ExtraFiles* files)
{
    std::string reserved = (destination / "tuvaro.XXXXXX.zip").string();
    const int fd = ::mkstemps(reserved.data(), 4);
    if (fd < 0) {
        DBG_ERROR("makeLogZip() cannot create an archive in %s: %s", destination.c_str(),
                  std::strerror(errno));
        DBG_ERROR("makeLogZip() failed");
        return {};
    }
    ::close(fd);
    const fs::path archive(reserved);
    DBG_INFO("makeLogZip() zip is named %s", archive.c_str());
    const fs::path part = archive.string() + ".part";
    std::error_code ec;
    std::size_t added = 0;
    const bool packed = makeZipFile(part, logSource, files, added);
    if (packed && added > 0) {
        fs::rename(part, archive, ec);
        if (!ec)
            return archive;
        DBG_ERROR("makeZipFile() filesystem_error exception %s", ec.message().c_str());
    }
    fs::remove(part, ec);
    fs::remove(archive, ec);
    DBG_ERROR("makeLogZip() failed");
    return {};
}

} // namespace Vivoda
