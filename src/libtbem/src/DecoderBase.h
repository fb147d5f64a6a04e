// The base of the message decoders: the link to the descriptor set, the stack of open blocks,
// the split of group chunks into member values, payload widths and the time-format texts.
//
// Group chunk payload: one or more group records back to back. A record is the values of the
// group's members in GRP order, each in its member's own value layout, packed without
// headers, counts or padding. A record may end early at the end of the payload.
//
// Time values (the unsigned 64-bit number a decoder hands over):
//   time64  (70): bits 0..31 seconds of the local wall clock since 1970, bits 32..47 zone
//                 minutes (int16, negative counts as 0), bits 48..63 zone hours (int16)
//   utc32   (71): seconds since 1970-01-01 UTC
//   utc64   (72): microseconds since 1970-01-01 UTC (text keeps milliseconds)
//   local64 (73): bits 0..55 milliseconds of the local wall clock since 1970, bits 56..63
//                 zone offset in quarter hours (int8)
// Text: "%FT%T" of the seconds as UTC calendar time, "." and three digits of milliseconds,
// then the zone "%+03d:%02d" ("+00:00" for the UTC formats).
//
// Threading: a decoder belongs to the one thread that runs its decode.
#pragma once

#include "libtbem/src/TmlDescriptor.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BTML
{

class DecoderBase
{
  public:
    // Groups nested deeper than this inside one record are not followed.
    static constexpr int kMaxGroupDepth = 16;
    // Member values visited for one group chunk position at most: kGroupVisitsBase plus
    // kGroupVisitsPerByte for each payload byte. Keeps the records made from nested groups
    // whose members take no bytes linear in the size of the message.
    static constexpr std::uint32_t kGroupVisitsBase = 16;
    static constexpr std::uint32_t kGroupVisitsPerByte = 4;

    explicit DecoderBase(std::weak_ptr<TmlDescriptor> descriptorSet);
    virtual ~DecoderBase();
    DecoderBase(const DecoderBase&) = delete;
    DecoderBase& operator=(const DecoderBase&) = delete;

    // Holds the decoder's descriptor set while it lives (a message's chunk loop), so group
    // records use it without each taking a reference of its own. A set already gone when the
    // hold starts stays gone for the decoder until the hold ends, as it would without it.
    class SetHold
    {
      public:
        explicit SetHold(DecoderBase& decoder);
        ~SetHold();
        SetHold(const SetHold&) = delete;
        SetHold& operator=(const SetHold&) = delete;

      private:
        DecoderBase& mDecoder;
        std::shared_ptr<TmlDescriptor> mOuterSet;
        bool mOuterHeld;
    };

    // Parses a descriptor chunk payload into the set. False when the set is gone; throws
    // TbemException for broken descriptor text.
    virtual bool handleDescriptor(const std::uint8_t* data, std::uint32_t size);
    // Writes the decoded result as text. On failure sets the stream's failbit and writes
    // nothing.
    virtual void get(std::ostream& os) = 0;
    // Decodes the value that starts at `data` under `descriptor` and keeps it; returns the
    // bytes it took (0: nothing). `length` is the payload bytes from `data` to the end of a
    // value chunk, or -1 for a group member whose format width decides. `available` is how
    // many bytes may be read from `data` in either case: nothing beyond it is ever read.
    virtual std::uint32_t addChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                   std::int32_t length, std::uint32_t available) = 0;

    // One position of a data chunk: returns the bytes consumed, never 0 when length is not 0.
    std::uint32_t handleChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                              std::uint32_t length);
    // One group record: its size, or `length` when it reaches the end or a member takes
    // nothing, or 0 when the descriptor set is gone.
    // A decoder may take the records of a group it has seen before its own faster way, with
    // the same result.
    virtual std::uint32_t handleGroupChunk(const PathDescriptor* descriptor, const std::uint8_t* data,
                                           std::uint32_t length);

    // The descriptor registered under id in `set` (null: none), looked up once per id and set
    // generation: while the set is unchanged no lock is taken. The pointer stays valid until
    // this decoder is destroyed or looks up a descriptor again outside a group walk.
    const PathDescriptor* findDescriptor(const TmlDescriptor& set, std::uint16_t id);

    static std::uint8_t getFormatSize(TmlFormat format);
    // "YYYY-MM-DDThh:mm:ss" of seconds since 1970 as UTC calendar time, written to out (kIsoSecondsSize
    // bytes, no terminator); false (nothing written) outside the years 1970 to 9999.
    static constexpr std::size_t kIsoSecondsSize = 19;
    static bool isoSecondsText(std::int64_t seconds, char* out);
    static std::string iso8601TimeConversion(std::uint64_t value, TmlFormat format);
    // The same text appended to `out` (nothing appended when the conversion gives none).
    static void appendIso8601Time(std::uint64_t value, TmlFormat format, std::string& out);

  protected:
    // Group nesting bookkeeping for the decoders' member walks.
    struct GroupScope {
        explicit GroupScope(DecoderBase& d) : base(d) { ++base.mGroupDepth; }
        ~GroupScope() { --base.mGroupDepth; }
        GroupScope(const GroupScope&) = delete;
        GroupScope& operator=(const GroupScope&) = delete;
        DecoderBase& base;
    };
    // A group descriptor reached as a member (length -1) or without payload (length 0): its
    // members in turn through addChunk. Returns the bytes they took (0 when length is 0 or the
    // set is gone).
    std::uint32_t addGroup(const PathDescriptor& descriptor, const std::uint8_t* data, std::int32_t length,
                           std::uint32_t available);
    // Sets the visit budget when a member walk starts at the top (not inside another group).
    void startGroupWalk(std::uint32_t length);
    // False (logged once per chunk) when a member walk must stop: too deep or too many visits.
    bool groupWalkAllowed();

    std::weak_ptr<TmlDescriptor> mDescriptorSet;
    // Open blocks, innermost last: (opener's element path, its block path).
    std::vector<std::pair<std::string, std::string>> mOpenBlocks;

    // Changes each time findDescriptor drops its cache: what a decoder derives from a
    // descriptor it found stays right while this value holds.
    std::uint64_t descriptorEpoch() const { return mDescriptorEpoch; }

  private:
    // The members of `group` as findDescriptor gives them, looked up once while the set and
    // the member ids stay the same. Call inside a group walk (the pointers stay valid for it).
    // The set for a group walk: the held one under a SetHold, else one locked into `local`
    // (null: the set is gone).
    const TmlDescriptor* walkSet(std::shared_ptr<TmlDescriptor>& local)
    {
        if (mSetHeld)
            return mHeldSet.get();
        local = mDescriptorSet.lock();
        return local.get();
    }

    const std::vector<const PathDescriptor*>& groupMembers(const TmlDescriptor& set,
                                                           const PathDescriptor& group);

    const TmlDescriptor* mCachedSet = nullptr;
    std::uint64_t mCachedGeneration = 0;
    std::uint64_t mDescriptorEpoch = 0;
    // By id; descriptors replaced in the set stay alive here until no caller can hold them.
    std::vector<std::shared_ptr<const PathDescriptor>> mCachedDescriptors;
    std::vector<std::shared_ptr<const PathDescriptor>> mRetiredDescriptors;
    // By group id: its member ids and what findDescriptor gave for them in epoch `epoch`.
    struct MemberList {
        std::vector<std::uint16_t> ids;
        std::vector<const PathDescriptor*> members;
        std::uint64_t epoch = 0;
    };
    std::vector<MemberList> mMemberLists;
    std::shared_ptr<TmlDescriptor> mHeldSet;
    bool mSetHeld = false;
    int mGroupDepth = 0;
    std::uint64_t mGroupVisits = 0;
    std::uint64_t mGroupVisitLimit = 0;
    bool mGroupLimitLogged = false;
};

} // namespace BTML
