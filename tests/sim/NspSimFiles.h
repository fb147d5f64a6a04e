// The simulated device's file system and data streams: files and directories (message 16),
// the settings, descriptor, POI and binary-area streams (17, 11), TML paths (18), a firmware
// boot loader (14) and a 16-bit framebuffer with the screenshot commands (10/6..9).
//
// What it answers (wire layouts as the tasks in src/Tasks describe them):
//   16/0 open {u32 mode, name}   mode 1 creates or truncates; FAILED for a missing file (read)
//   16/1 read NspPos {a, n}      n bytes from the open file's position, answered {a, n'} + bytes
//                                (n' = what is left, at most the packet room); a repeat of the
//                                same packet number reads the same bytes again
//   16/2 write NspData           appends at the position (a repeated number is not appended twice)
//   16/3 seek, 16/5 close, 16/7 size {0, size}, 16/4 delete, 16/11 directory create
//   16/8 directory open, 16/9 read (at most `entriesPerAnswer` entries per answer, bit 0 of the
//        flags in the last), 16/10 close
//   17/0 settings, 17/4 settings descriptor, 18/2 path descriptor, 11/36 POIs, 11/33 binary
//        areas: chunked reads; the request's offset is the byte position asked for, the answer's
//        offset the position after its chunk (`streamChunk` bytes at most per answer)
//   17/1 settings save, 11/37 POI save, 18/1 path write: chunked writes reassembled (the TBEM
//        header of the first packet, then every packet's chunk bytes) and kept on `last`
//   17/3 save settings to a file (answer NspFile "settings.tbm"), 17/2 load settings from a file
//   18/0 path read: the answer blob set for the query bytes, read in chunks; FAILED for others
//   11/2 POI count (u16), 11/28 screen lock
//   14/0 upload start (payload kept whole), 14/1 data (appended), 14/2 message, 14/3 finished
//   10/2 rows written to the display also land in the framebuffer (pixel = the byte)
//   10/6 screen format {width, height, 16}, 10/7 screenshot line, 10/8 display buffer,
//   10/9 screenshot to a file (raw 16-bit little-endian pixels, "screenshots/shotN.raw"; a PXB
//        image set with setScreenshotImage as "0:/scrshots/SHOTn.PXB" instead)
//
// Threading: every public member may be called from any thread; one mutex guards the state.
// NspSimDevice calls execute() while it holds its own mutex (device mutex, then this one).
#pragma once

#include "Duraridev/Protocol/NspPacket.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Sim
{

using SimBytes = std::vector<std::uint8_t>;

struct SimFilesAnswer {
    std::uint8_t errorFlags = 0; // non-zero: refused, no ACK
    SimBytes data;
};

enum class SimStream { Settings, SettingsDescriptor, PathDescriptor, Pois, BinaryAreas };

struct SimFirmwareUpload {
    SimBytes start; // the start packet's payload as received
    SimBytes data;  // the data blocks, in order
    std::vector<std::string> messages;
    bool finished = false;
};

class NspSimFiles
{
  public:
    static constexpr std::uint32_t kScreenWidth = 256;
    static constexpr std::uint32_t kScreenHeight = 256;

    NspSimFiles();

    // The answer to a request of the commands above; nothing for other requests.
    // `room` is the device's maximum packet data length.
    std::optional<SimFilesAnswer> execute(const NspPacket& request, std::uint32_t room);
    // A display row (10/2) written at (x, y).
    void displayRow(std::uint8_t x, std::uint8_t y, const std::uint8_t* row, std::size_t n);

    // Files by path ("dir/name"; a leading '/' is ignored) and directories.
    void setFile(const std::string& path, SimBytes bytes);
    std::optional<SimBytes> file(const std::string& path) const;
    void addDirectory(const std::string& path);
    bool hasDirectory(const std::string& path) const;
    void setEntriesPerAnswer(std::uint32_t n);

    void setStream(SimStream stream, SimBytes bytes);
    // Empty for a stream the device does not have (its read is refused as not supported).
    std::optional<SimBytes> stream(SimStream stream) const;
    void removeStream(SimStream stream);
    void setStreamChunk(std::uint32_t bytes);
    void setWaypointAmount(std::uint16_t amount);

    // The answer blob of a path query (the encoded query bytes).
    void setPathAnswer(const SimBytes& query, SimBytes answer);
    // Path writes completed so far, oldest first.
    std::vector<SimBytes> pathWrites() const;
    // Every chunked write packet as received: {offset, last, first} (first = byte 5).
    struct WritePacket {
        std::uint32_t offset;
        std::uint16_t last;
        std::uint8_t first;
        std::uint32_t chunkBytes;
    };
    std::vector<WritePacket> writePackets() const;

    SimFirmwareUpload firmware() const;

    // Framebuffer pixels, row after row.
    void setFramebuffer(std::vector<std::uint16_t> pixels);
    std::vector<std::uint16_t> framebuffer() const;
    std::map<std::uint8_t, SimBytes> displayBuffers() const;
    bool isScreenLocked() const;
    // When set, 10/9 stores these bytes (a PXB image) as "0:/scrshots/SHOTn.PXB" instead of
    // the raw framebuffer, as a file-system device does.
    void setScreenshotImage(std::optional<SimBytes> image);

  private:
    struct OpenFile {
        std::string path;
        bool write = false;
        std::uint32_t position = 0;
    };
    struct WriteAssembly {
        SimBytes bytes;
        std::optional<std::uint16_t> lastNumber;
    };

    std::optional<SimFilesAnswer> fileCommand(const NspPacket& request, std::uint32_t room);
    std::optional<SimFilesAnswer> streamRead(const NspPacket& request, const SimBytes& blob);
    // Appends a chunked write packet; the whole blob once `last` came.
    std::optional<SimBytes> streamWrite(const NspPacket& request, WriteAssembly& assembly, bool lastIsU16);
    std::optional<SimFilesAnswer> screenCommand(const NspPacket& request);
    static std::string normalise(const std::string& path);
    static std::string parentOf(const std::string& path);

    mutable std::mutex mMutex;
    std::map<std::string, SimBytes> mFiles;
    std::set<std::string> mDirectories;
    std::optional<OpenFile> mOpen;
    std::optional<std::uint16_t> mLastReadNumber;
    std::uint32_t mLastReadStart = 0;
    std::optional<std::uint16_t> mLastWriteNumber;
    std::vector<std::pair<std::uint32_t, std::string>> mListing;
    std::size_t mListingPos = 0;
    std::uint32_t mEntriesPerAnswer = 3;

    std::map<SimStream, SimBytes> mStreams;
    std::uint32_t mStreamChunk = 1018;
    std::uint16_t mWaypointAmount = 0;
    std::map<SimBytes, SimBytes> mPathAnswers;
    std::vector<SimBytes> mPathWrites;
    std::vector<WritePacket> mWritePackets;
    WriteAssembly mSettingsWrite;
    WriteAssembly mPoisWrite;
    WriteAssembly mPathWrite;

    SimFirmwareUpload mFirmware;
    std::optional<std::uint16_t> mLastFirmwareNumber;

    std::vector<std::uint16_t> mFramebuffer;
    std::map<std::uint8_t, SimBytes> mDisplayBuffers;
    bool mScreenLocked = false;
    unsigned mScreenshots = 0;
    std::optional<SimBytes> mScreenshotImage;
};

} // namespace Sim
