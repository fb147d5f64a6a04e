/*
 * Simulates the device's file system, data streams, path blobs, firmware upload and screen behind
 * NSP requests. execute is the entry point: it takes the mutex, dispatches on message id and
 * sub-id, and returns error flags with answer data, or std::nullopt for requests it does not
 * handle. Files and directories are kept under normalised paths with "" as the root, stream reads
 * and chunked writes share streamRead and streamWrite, and the open file, the directory listing
 * and the last packet numbers carry state from one request to the next. Setters and getters lock
 * the same mutex, so a test can inspect state while the device thread serves.
 */
#include "tests/sim/NspSimFiles.h"

#include "Common/ByteReader.h"

#include <algorithm>

namespace Sim
{

namespace
{

// An answer with no error flags and optional data.
SimFilesAnswer ok(SimBytes data = {})
{
    return SimFilesAnswer{0, std::move(data)};
}

SimFilesAnswer failed()
{
    return SimFilesAnswer{NSP_ERROR_FLAG_FAILED, {}};
}

SimFilesAnswer notSupported()
{
    return SimFilesAnswer{NSP_ERROR_FLAG_NOT_SUPPORTED, {}};
}

// The name of an NspFile request: mode word, then the name up to its NUL within 256 bytes.
std::optional<std::string> fileName(std::span<const std::uint8_t> payload)
{
    // Four bytes of mode word plus at least one name byte.
    if (payload.size() < 5)
        return std::nullopt;
    // The name field is at most 256 bytes and must hold a NUL, so a 300-byte name without one
    // gives nullopt.
    const auto field = payload.subspan(4, std::min<std::size_t>(payload.size() - 4, 256));
    const auto nul = std::find(field.begin(), field.end(), 0);
    if (nul == field.end())
        return std::nullopt;
    return std::string(field.begin(), nul);
}

// Builds the same layout fileName reads: a zero mode word, the name and a NUL.
SimBytes nspFile(const std::string& name)
{
    Util::ByteWriter w;
    w.u32le(0).bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()).u8(0);
    return w.take();
}

} // namespace

// The framebuffer starts all zero and the root directory "" always exists at first.
NspSimFiles::NspSimFiles() : mFramebuffer(kScreenWidth * kScreenHeight, 0)
{
    mDirectories.insert("");
}

// Strips only leading and trailing slashes: "/a/b/" becomes "a/b", while "a//b" stays as it is.
std::string NspSimFiles::normalise(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p.front() == '/')
        p.erase(p.begin());
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    return p;
}

// "a/b/c" gives "a/b"; a top-level name such as "a" gives the root "".
std::string NspSimFiles::parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void NspSimFiles::setFile(const std::string& path, SimBytes bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles[normalise(path)] = std::move(bytes);
}

std::optional<SimBytes> NspSimFiles::file(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mFiles.find(normalise(path));
    if (it == mFiles.end())
        return std::nullopt;
    return it->second;
}

void NspSimFiles::setScreenshotImage(std::optional<SimBytes> image)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScreenshotImage = std::move(image);
}

void NspSimFiles::addDirectory(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDirectories.insert(normalise(path));
}

bool NspSimFiles::hasDirectory(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDirectories.count(normalise(path)) != 0;
}

void NspSimFiles::setEntriesPerAnswer(std::uint32_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // At least one entry per answer, so a directory read always makes progress.
    mEntriesPerAnswer = std::max<std::uint32_t>(n, 1);
}

void NspSimFiles::setStream(SimStream stream, SimBytes bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStreams[stream] = std::move(bytes);
}

std::optional<SimBytes> NspSimFiles::stream(SimStream stream) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mStreams.find(stream);
    if (it == mStreams.end())
        return std::nullopt;
    return it->second;
}

void NspSimFiles::removeStream(SimStream stream)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStreams.erase(stream);
}

void NspSimFiles::setStreamChunk(std::uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The chunk size is kept between 1 and 1018 bytes.
    mStreamChunk = std::clamp<std::uint32_t>(bytes, 1, 1018);
}

void NspSimFiles::setWaypointAmount(std::uint16_t amount)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWaypointAmount = amount;
}

void NspSimFiles::setPathAnswer(const SimBytes& query, SimBytes answer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPathAnswers[query] = std::move(answer);
}

std::vector<SimBytes> NspSimFiles::pathWrites() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPathWrites;
}

std::vector<NspSimFiles::WritePacket> NspSimFiles::writePackets() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWritePackets;
}

SimFirmwareUpload NspSimFiles::firmware() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFirmware;
}

void NspSimFiles::setFramebuffer(std::vector<std::uint16_t> pixels)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Pads with zero pixels or cuts the vector to exactly the screen size.
    pixels.resize(kScreenWidth * kScreenHeight);
    mFramebuffer = std::move(pixels);
}

std::vector<std::uint16_t> NspSimFiles::framebuffer() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFramebuffer;
}

std::map<std::uint8_t, SimBytes> NspSimFiles::displayBuffers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisplayBuffers;
}

bool NspSimFiles::isScreenLocked() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScreenLocked;
}

void NspSimFiles::displayRow(std::uint8_t x, std::uint8_t y, const std::uint8_t* row, std::size_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Each byte becomes one pixel value, and the row is cut at the right edge of the screen.
    for (std::size_t i = 0; i < n && x + i < kScreenWidth; ++i)
        mFramebuffer[y * kScreenWidth + x + i] = row[i];
}

// `room` limits the data of a file read answer; no other request uses it.
std::optional<SimFilesAnswer> NspSimFiles::execute(const NspPacket& request, std::uint32_t room)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const std::uint8_t id = request.header().Id;
    const std::uint8_t sub = request.header().SubId;
    // A stream that was never set, or was removed, answers "not supported".
    auto readStream = [&](SimStream s) -> std::optional<SimFilesAnswer> {
        const auto it = mStreams.find(s);
        if (it == mStreams.end())
            return notSupported();
        return streamRead(request, it->second);
    };
    switch (id) {
    case NSP_MSG_ID_FILE:
        return fileCommand(request, room);
    case NSP_MSG_ID_SETTINGS:
        switch (sub) {
        case 0:
            return readStream(SimStream::Settings);
        case 4:
            return readStream(SimStream::SettingsDescriptor);
        case 1:
            // The stream is replaced only when the last chunk completes the blob, yet every chunk,
            // repeats included, answers ok.
            if (auto blob = streamWrite(request, mSettingsWrite, false))
                mStreams[SimStream::Settings] = std::move(*blob);
            return ok();
        case 3:
            // Snapshots the current settings into the file "settings.tbm" and answers with its
            // name; operator[] creates an empty stream if none was set.
            mFiles["settings.tbm"] = mStreams[SimStream::Settings];
            return ok(nspFile("settings.tbm"));
        case 2: {
            // Loads the settings stream from a named file, failing when the name is malformed or
            // the file is missing.
            const auto name = fileName(request.payload());
            const auto it = name ? mFiles.find(normalise(*name)) : mFiles.end();
            if (it == mFiles.end())
                return failed();
            mStreams[SimStream::Settings] = it->second;
            return ok();
        }
        default:
            return notSupported();
        }
    case 18:
        if (sub == 2)
            return readStream(SimStream::PathDescriptor);
        if (sub == 1) {
            if (auto blob = streamWrite(request, mPathWrite, true))
                mPathWrites.push_back(std::move(*blob));
            return ok();
        }
        if (sub == 0) {
            // {u32 offset, u16 1, u16 path length, path}
            const auto payload = request.payload();
            if (payload.size() < 8)
                return failed();
            // The path length sits at payload offset 6, after the offset word and the u16 1.
            const std::uint16_t length =
                Util::ByteReader(payload).peekAt<std::uint16_t>(6, Util::Endian::Little);
            if (payload.size() < 8u + length)
                return failed();
            // The answer is looked up by the exact path bytes, so the path query must be set
            // beforehand with the same bytes.
            const auto it = mPathAnswers.find(SimBytes(payload.begin() + 8, payload.begin() + 8 + length));
            if (it == mPathAnswers.end())
                return failed();
            return streamRead(request, it->second);
        }
        return notSupported();
    case NSP_MSG_ID_APP_CUSTOM:
        switch (sub) {
        case 2: {
            Util::ByteWriter w;
            w.u16le(mWaypointAmount);
            return ok(w.take());
        }
        case 28:
            mScreenLocked = true;
            return ok();
        case 33:
            return readStream(SimStream::BinaryAreas);
        case 36:
            return readStream(SimStream::Pois);
        case 37:
            if (auto blob = streamWrite(request, mPoisWrite, false))
                mStreams[SimStream::Pois] = std::move(*blob);
            return ok();
        default:
            // Other sub-ids of this message are left to the caller.
            return std::nullopt;
        }
    case NSP_MSG_ID_FIRMWARE: {
        const auto payload = request.payload();
        // A packet that repeats the last firmware packet's number is a resend; only data chunks
        // are skipped on a repeat, so a resent chunk is not appended twice.
        const bool repeat = mLastFirmwareNumber == request.header().PacketNumber;
        mLastFirmwareNumber = request.header().PacketNumber;
        switch (sub) {
        case 0:
            // Sub-id 0 discards any earlier upload before recording the new start payload.
            mFirmware = SimFirmwareUpload();
            mFirmware.start.assign(payload.begin(), payload.end());
            return ok();
        case 1:
            if (!repeat)
                mFirmware.data.insert(mFirmware.data.end(), payload.begin(), payload.end());
            return ok();
        case 2: {
            // A message without a NUL fails rather than reading to the payload end.
            const auto nul = std::find(payload.begin(), payload.end(), 0);
            if (nul == payload.end())
                return failed();
            mFirmware.messages.emplace_back(payload.begin(), nul);
            return ok();
        }
        case 3:
            mFirmware.finished = true;
            return ok();
        default:
            return notSupported();
        }
    }
    case NSP_MSG_ID_DEBUG:
        // Sub-ids 6 to 9 are screen commands; the rest of this message is left to the caller.
        if (sub >= 6 && sub <= 9)
            return screenCommand(request);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The request starts with a u32 position; the answer is {u32 next position, u16 last flag, chunk}.
// With a 2500-byte blob, a 1000-byte chunk and position 2000: n=500, next position 2500, last=1.
// Position equal to the size gives an empty chunk marked last; a larger one fails.
std::optional<SimFilesAnswer> NspSimFiles::streamRead(const NspPacket& request, const SimBytes& blob)
{
    const auto payload = request.payload();
    if (payload.size() < 4)
        return failed();
    const std::uint32_t position = Util::ByteReader(payload).u32le();
    if (position > blob.size())
        return failed();
    const std::size_t n = std::min<std::size_t>(mStreamChunk, blob.size() - position);
    const bool last = position + n == blob.size();
    Util::ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(position + n)).u16le(last ? 1 : 0).bytes(blob.data() + position, n);
    return ok(w.take());
}

std::optional<SimBytes> NspSimFiles::streamWrite(const NspPacket& request, WriteAssembly& assembly,
                                                 bool lastIsU16)
{
    // {u32 offset, u8 last, u8 first (or u16 last), 8-byte header, chunk bytes}
    const auto payload = request.payload();
    // 14 bytes is the fixed prefix: 4 offset, 2 flag bytes and the 8-byte header.
    if (payload.size() < 14)
        return std::nullopt;
    Util::ByteReader r(payload);
    const std::uint32_t offset = r.u32le();
    const std::uint16_t last = lastIsU16 ? r.u16le() : r.u8();
    const std::uint8_t first = lastIsU16 ? 0 : r.u8();
    const auto header = r.bytes(8);
    const auto chunks = r.bytes(r.remaining());
    const std::uint16_t number = request.header().PacketNumber;
    // A repeat of the packet just taken is neither recorded in mWritePackets nor appended.
    if (assembly.lastNumber == number)
        return std::nullopt; // a repeat of the packet just taken
    mWritePackets.push_back(WritePacket{offset, last, first, static_cast<std::uint32_t>(chunks.size())});
    // A new blob starts when none is in progress or the first flag is set; path writes have no
    // first flag, so only the first case applies to them. The 8-byte header is kept in front of
    // the data only when it begins with "TBEM".
    if (!assembly.lastNumber || first) {
        assembly.bytes.clear();
        if (std::equal(header.begin(), header.begin() + 4, "TBEM"))
            assembly.bytes.assign(header.begin(), header.end());
    }
    assembly.lastNumber = number;
    assembly.bytes.insert(assembly.bytes.end(), chunks.begin(), chunks.end());
    if (!last)
        return std::nullopt;
    SimBytes done = std::move(assembly.bytes);
    // Resetting clears lastNumber, so the next packet starts a fresh blob.
    assembly = WriteAssembly();
    return done;
}

std::optional<SimFilesAnswer> NspSimFiles::fileCommand(const NspPacket& request, std::uint32_t room)
{
    const auto payload = request.payload();
    const std::uint16_t number = request.header().PacketNumber;
    switch (request.header().SubId) {
    case NSP_MSG_SUBID_FILE_OPEN: {
        const auto name = fileName(payload);
        if (!name)
            return failed();
        const std::string path = normalise(*name);
        // Mode word 1 opens for writing: the parent directory must exist and the file is created
        // or emptied; any other mode needs an existing file.
        const bool write = Util::ByteReader(payload).u32le() == 1;
        if (write) {
            if (!mDirectories.count(parentOf(path)))
                return failed();
            mFiles[path].clear();
        } else if (!mFiles.count(path)) {
            return failed();
        }
        // Opening resets the position and the repeat tracking of both reads and writes.
        mOpen = OpenFile{path, write, 0};
        mLastReadNumber.reset();
        mLastWriteNumber.reset();
        return ok();
    }
    case NSP_MSG_SUBID_FILE_READ: {
        if (!mOpen || payload.size() < 8)
            return failed();
        Util::ByteReader r(payload);
        const std::uint32_t address = r.u32le();
        const std::uint32_t length = r.u32le();
        const SimBytes& bytes = mFiles[mOpen->path];
        // A read repeating the last number rewinds to where that read began, so a retried request
        // gets the same bytes.
        if (mLastReadNumber == number)
            mOpen->position = mLastReadStart; // the answer was lost: the same bytes again
        mLastReadNumber = number;
        mLastReadStart = mOpen->position;
        // A position past the end after a seek is clamped, giving a zero-length answer.
        const std::uint32_t start =
            std::min<std::uint32_t>(mOpen->position, static_cast<std::uint32_t>(bytes.size()));
        // n is the smallest of the length asked for, the bytes left, `room` and NSP_MAX_DATA_SIZE
        // less the 8-byte address/length prefix. With 5000 bytes, position 4000, length 2000 and a
        // large room, n is 1000 unless that cap is smaller.
        const std::uint32_t n = std::min({length, static_cast<std::uint32_t>(bytes.size()) - start,
                                          std::min<std::uint32_t>(room, NSP_MAX_DATA_SIZE - 8)});
        mOpen->position = start + n;
        Util::ByteWriter w;
        w.u32le(address).u32le(n).bytes(bytes.data() + start, n);
        return ok(w.take());
    }
    case NSP_MSG_SUBID_FILE_WRITE: {
        if (!mOpen || !mOpen->write || payload.size() < 8)
            return failed();
        const std::uint32_t length = Util::ByteReader(payload).peekAt<std::uint32_t>(4, Util::Endian::Little);
        // The declared length must equal the bytes actually carried after the 8-byte prefix.
        if (length != payload.size() - 8)
            return failed();
        // A repeated write answers ok without writing again.
        if (mLastWriteNumber != number) {
            SimBytes& bytes = mFiles[mOpen->path];
            // Pads with zeros up to the position, then inserts there, so bytes already beyond the
            // position move up rather than being overwritten.
            bytes.resize(std::max<std::size_t>(bytes.size(), mOpen->position));
            bytes.insert(bytes.begin() + mOpen->position, payload.begin() + 8, payload.end());
            bytes.resize(std::max<std::size_t>(bytes.size(), mOpen->position + length));
            mOpen->position += length;
        }
        mLastWriteNumber = number;
        return ok();
    }
    case NSP_MSG_SUBID_FILE_SEEK:
        if (!mOpen || payload.size() < 8)
            return failed();
        // The new position is not checked against the file size here; reads clamp it.
        mOpen->position = Util::ByteReader(payload).u32le();
        return ok();
    case NSP_MSG_SUBID_FILE_CLOSE:
        mOpen.reset();
        return ok();
    case NSP_MSG_SUBID_FILE_SIZE: {
        if (!mOpen)
            return failed();
        Util::ByteWriter w;
        // Answer layout {u32 0, u32 size}.
        w.u32le(0).u32le(static_cast<std::uint32_t>(mFiles[mOpen->path].size()));
        return ok(w.take());
    }
    case NSP_MSG_SUBID_FILE_DELETE: {
        const auto name = fileName(payload);
        if (!name)
            return failed();
        const std::string path = normalise(*name);
        // A file is deleted first; otherwise only a non-root directory with no file and no
        // directory directly inside it may be removed.
        if (mFiles.erase(path) != 0)
            return ok();
        const bool emptyDir =
            mDirectories.count(path) && path != "" &&
            std::none_of(mFiles.begin(), mFiles.end(),
                         [&](const auto& f) { return parentOf(f.first) == path; }) &&
            std::none_of(mDirectories.begin(), mDirectories.end(),
                         [&](const std::string& d) { return d != path && parentOf(d) == path; });
        if (!emptyDir)
            return failed();
        mDirectories.erase(path);
        return ok();
    }
    case NSP_MSG_SUBID_FILE_DIRECTORY_OPEN: {
        const auto name = fileName(payload);
        if (!name || !mDirectories.count(normalise(*name)))
            return failed();
        const std::string dir = normalise(*name);
        mListing.clear();
        // Directories are listed before files, each by its name relative to the opened directory,
        // with attribute 0x02 for a directory and 0x00 for a file.
        for (const std::string& d : mDirectories)
            if (d != dir && !d.empty() && parentOf(d) == dir)
                mListing.emplace_back(0x02, d.substr(dir.empty() ? 0 : dir.size() + 1));
        for (const auto& f : mFiles)
            if (parentOf(f.first) == dir)
                mListing.emplace_back(0x00, f.first.substr(dir.empty() ? 0 : dir.size() + 1));
        mListingPos = 0;
        return ok();
    }
    case NSP_MSG_SUBID_FILE_DIRECTORY_READ: {
        // {u32 count, u32 flags (bit 0 last), entries {u32 attributes, u32 length, name, NUL}}
        Util::ByteWriter entries;
        std::uint32_t count = 0;
        while (mListingPos < mListing.size() && count < mEntriesPerAnswer) {
            const auto& [attributes, name] = mListing[mListingPos];
            // 9 bytes is the two u32 fields plus the NUL, and 8 is the count/flags prefix; a
            // 10-character name needs 19 bytes.
            if (8 + entries.size() + 9 + name.size() > NSP_MAX_DATA_SIZE)
                break;
            entries.u32le(attributes).u32le(static_cast<std::uint32_t>(name.size()));
            entries.bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()).u8(0);
            ++count;
            ++mListingPos;
        }
        Util::ByteWriter w;
        // Bit 0 of the flags is set once the listing is used up, so an empty directory answers
        // count 0 and last on the first read.
        w.u32le(count).u32le(mListingPos == mListing.size() ? 1 : 0).bytes(entries.buffer());
        return ok(w.take());
    }
    case NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE:
        mListing.clear();
        mListingPos = 0;
        return ok();
    case 11: {
        const auto name = fileName(payload);
        // The name must not be the root and its parent must exist, so "a/b" fails until "a"
        // exists; creating an existing directory again answers ok.
        if (!name || normalise(*name).empty() || !mDirectories.count(parentOf(normalise(*name))))
            return failed();
        mDirectories.insert(normalise(*name));
        return ok();
    }
    default:
        return notSupported();
    }
}

std::optional<SimFilesAnswer> NspSimFiles::screenCommand(const NspPacket& request)
{
    const auto payload = request.payload();
    switch (request.header().SubId) {
    case 6: {
        Util::ByteWriter w;
        // Answer layout: width, height and the constant 16, each a u32.
        w.u32le(kScreenWidth).u32le(kScreenHeight).u32le(16);
        return ok(w.take());
    }
    case 7: {
        // {u16 x, u16 y, u16 width, u16 lines}: the line's pixels, 2 bytes each
        if (payload.size() < 8)
            return failed();
        Util::ByteReader r(payload);
        const std::uint32_t x = r.u16le();
        const std::uint32_t y = r.u16le();
        const std::uint32_t width = r.u16le();
        // x is checked first, so width > kScreenWidth - x cannot wrap; rows outside the screen and
        // zero width fail.
        if (y >= kScreenHeight || x > kScreenWidth || width > kScreenWidth - x || width == 0)
            return failed();
        Util::ByteWriter w;
        for (std::uint32_t i = 0; i < width; ++i)
            w.u16le(mFramebuffer[y * kScreenWidth + x + i]);
        return ok(w.take());
    }
    case 8:
        // NspDebugDisplayData: x = buffer index, then width u16 and the bytes
        if (payload.size() < 4)
            return failed();
        // The first payload byte picks the buffer, and everything from offset 4 on is stored as
        // its bytes.
        mDisplayBuffers[payload[0]] = SimBytes(payload.begin() + 4, payload.end());
        return ok();
    default: { // 9
        // With a screenshot image set, a copy is stored under a numbered name in "0:/scrshots";
        // otherwise the framebuffer is dumped as little-endian u16 pixels into "screenshots". Both
        // share one counter, so numbering continues across the two forms.
        if (mScreenshotImage) {
            mDirectories.insert("0:");
            mDirectories.insert("0:/scrshots");
            const std::string name = "0:/scrshots/SHOT" + std::to_string(++mScreenshots) + ".PXB";
            mFiles[name] = *mScreenshotImage;
            return ok(nspFile(name));
        }
        Util::ByteWriter w;
        for (std::uint16_t p : mFramebuffer)
            w.u16le(p);
        mDirectories.insert("screenshots");
        const std::string name = "screenshots/shot" + std::to_string(++mScreenshots) + ".raw";
        mFiles[name] = w.take();
        return ok(nspFile(name));
    }
    }
}

} // namespace Sim
