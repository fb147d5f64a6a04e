// The descriptor set: what each chunk id of a TBEM message means (element path, value format,
// options), filled from descriptor chunks and read by every decoder and encoder.
//
// Threading: the set's mutex guards its maps only. Look-ups may run on any thread while
// another thread parses descriptor chunks into the set. A descriptor's fields are written
// while its chunk is parsed, before it is registered under its id, and never changed after
// that, except that replacing a descriptor clears the `mpReference` of descriptors that
// referred to it; descriptor chunks must not be parsed into one set on two threads at once.
// Registered descriptors are shared objects: a decoder that took one with
// getDescriptorShared keeps it alive even when a later chunk replaces it.
#pragma once

#include "libtbem/src/TmlExpression.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The codec's exception: broken message frames, broken descriptor text, unreadable values.
class TbemException : public std::exception
{
  public:
    explicit TbemException(std::string message) : mMessage(std::move(message)) {}
    const char* what() const noexcept override { return mMessage.c_str(); }

  private:
    std::string mMessage;
};

namespace BTML
{

// Value formats by their wire code. Codes are not contiguous; only these occur in parsed
// descriptors (an unknown FRM name leaves the format at FORMAT_UNDEFINED).
enum TmlFormat : std::uint32_t {
    FORMAT_UNDEFINED = 0, // no FRM entry named a known format
    FORMAT_NONE = 1,
    FORMAT_BOOL = 2,
    FORMAT_UINT8 = 10,
    FORMAT_UINT16 = 11,
    FORMAT_UINT32 = 12,
    FORMAT_UINT64 = 13,
    FORMAT_INT8 = 20,
    FORMAT_INT16 = 21,
    FORMAT_INT32 = 22,
    FORMAT_INT64 = 23,
    FORMAT_DUINT8 = 30,
    FORMAT_DUINT16 = 31,
    FORMAT_DINT8 = 40,
    FORMAT_DINT16 = 41,
    FORMAT_FLOAT32 = 50,
    FORMAT_FLOAT64 = 51,
    FORMAT_ENUM = 60,
    FORMAT_TIME64 = 70,
    FORMAT_UTC32 = 71,
    FORMAT_UTC64 = 72,
    FORMAT_LOCAL64 = 73,
    FORMAT_UTF8 = 80,
};

// Entry tags of descriptor text.
enum TmlTag : std::uint32_t { TAG_PTH = 0, TAG_GRP = 1, TAG_FRM = 2, TAG_MOD = 3, TAG_REF = 4, TAG_QRY = 5 };

bool isTimeFormat(TmlFormat format);
bool isDifferentialFormat(TmlFormat format);

// One chunk id's meaning. Plain public fields, read directly by decoders and encoders.
struct PathDescriptor {
    PathDescriptor() = default;
    PathDescriptor(const PathDescriptor& other) = default; // expressions copy through their own copy
    PathDescriptor& operator=(const PathDescriptor&) = delete;

    std::uint16_t mId = 0;
    // The descriptor named by a REF entry; not owned (see mReferenceHold). Readers that place a
    // value take the element path and the block path from it when set.
    const PathDescriptor* mpReference = nullptr;
    TmlFormat mFormat = FORMAT_UNDEFINED;
    std::uint8_t mPrecision = 255; // decimals to keep; 255 = none given
    bool mNillable = false;
    bool mQuery = false;
    std::string mNilValue;
    TmlExpression mEncodeModifier; // variable "y"
    TmlExpression mDecodeModifier; // variable "x"
    std::string mPath;
    bool mRepeat = false;
    std::size_t mRepeatPos = 0;
    std::vector<std::uint16_t> mGroupIds;
    std::map<std::uint8_t, std::string> mEnumNames;
    std::map<std::string, std::uint8_t> mEnumValues;
    std::string mDebugText;
    bool mBlockOpen = false;
    bool mTagCloser = false;
    std::string mBlockPath;
    // Keeps the referenced descriptor alive for readers that still hold this one after the
    // referenced one was replaced in the set.
    std::shared_ptr<const PathDescriptor> mReferenceHold;
};

class TmlDescriptor
{
  public:
    static const std::string TML_EXPLICIT_TAG; // "__VERMILA_EXPLICIT_TAG__"

    TmlDescriptor();
    TmlDescriptor(const TmlDescriptor& other);
    TmlDescriptor& operator=(const TmlDescriptor&) = delete;
    ~TmlDescriptor();

    // Deletes every descriptor; the tag and format tables stay.
    void clear();
    // Deep copy of `source` into this set (references re-pointed into this set).
    void copy(const TmlDescriptor& source);

    // Look-ups never throw; the pointers stay valid until the descriptor is replaced, the set
    // is cleared or destroyed. Use getDescriptorShared where another thread may load
    // descriptor chunks into the set meanwhile.
    const PathDescriptor* getDescriptor(std::uint16_t id) const;
    const PathDescriptor* getDescriptor(const std::string& path) const;
    std::shared_ptr<const PathDescriptor> getDescriptorShared(std::uint16_t id) const;
    std::vector<const PathDescriptor*> getDescriptors(const std::string& path) const;
    std::vector<const PathDescriptor*> getDescriptors() const;
    // Every descriptor, held: for walks over the whole set while another thread may load.
    std::vector<std::shared_ptr<const PathDescriptor>> getDescriptorsShared() const;
    const PathDescriptor* getTagCloser() const;
    std::uint16_t getNumberOfDescriptors() const;
    std::vector<std::string> getRawPathDescriptors() const;
    // Changes whenever a descriptor is registered, replaced or dropped (or a reference to one
    // is cleared): look-ups cached under one value stay right while it holds.
    std::uint64_t generation() const { return mGeneration.load(std::memory_order_acquire); }

    // Parses one descriptor chunk payload (uint16 id, then the descriptor text) and registers
    // the descriptor under its id, replacing an earlier one. Always true; throws TbemException
    // when the payload's structure is broken (then nothing is registered under the id).
    bool parseDescriptor(const std::uint8_t* data, std::uint32_t size);

    // Steps of parseDescriptor, public for tests and tools.
    std::shared_ptr<PathDescriptor> initPathDescriptor(std::uint16_t id);
    void createDebugData(PathDescriptor& descriptor, std::uint16_t id, const std::string& text);
    bool parsePath(PathDescriptor& descriptor, const std::string& value);
    bool parseGroup(PathDescriptor& descriptor, const std::string& value);
    bool parseFormat(PathDescriptor& descriptor, const std::string& value);
    bool parseFormatEnum(PathDescriptor& descriptor, const std::string& value);
    bool parseModifier(PathDescriptor& descriptor, const std::string& value);
    bool parseReference(PathDescriptor& descriptor, const std::string& value);
    bool parseQuery(PathDescriptor& descriptor, const std::string& value);

  private:
    using DescriptorPtr = std::shared_ptr<PathDescriptor>;

    // Removes `descriptor` from the path list it was listed in. Caller holds mMutex.
    void unlistLocked(const PathDescriptor* descriptor);
    // Drops the descriptor registered under id (if any), clearing references to it. Caller
    // holds mMutex.
    void dropLocked(std::uint16_t id);
    // The registered descriptor under id, except `self` (a descriptor never finds itself).
    DescriptorPtr findOtherLocked(std::uint16_t id, const PathDescriptor* self) const;

    // Gives the set a new generation. Caller holds mMutex. Generations come from one counter
    // for all sets, so a set made at the address of a destroyed one never repeats its value.
    void changedLocked() { mGeneration.store(nextGeneration(), std::memory_order_release); }
    static std::uint64_t nextGeneration()
    {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    mutable std::mutex mMutex;
    std::atomic<std::uint64_t> mGeneration{nextGeneration()};
    std::map<std::string, TmlTag> mTags;
    std::map<std::string, TmlFormat> mFormats;
    std::map<std::uint16_t, DescriptorPtr> mDescriptors;
    std::map<std::string, std::vector<PathDescriptor*>> mPathDescriptors;
    // Paths under which each descriptor was listed (its PTH value may differ from the final
    // mPath after a REF; a text with two PTH entries lists it twice).
    std::multimap<const PathDescriptor*, std::string> mListedPath;
};

} // namespace BTML
