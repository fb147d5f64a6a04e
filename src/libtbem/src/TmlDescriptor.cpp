/*
 * Parses binary descriptor chunks into PathDescriptor records and keeps them in a mutex-guarded
 * registry, indexed both by 16-bit id and by path. parseDescriptor reads a little-endian id and
 * then NUL- or newline-terminated "<TAG>value" entries, sending each to a per-tag helper that
 * fills a fresh descriptor. The descriptor enters the id map only after every entry is handled,
 * and it then replaces any older descriptor with the same id. Three structures must stay in step:
 * mDescriptors owns the descriptors, mPathDescriptors lists raw pointers per path, and mListedPath
 * records which paths each descriptor is listed under so that unlistLocked can undo the listing.
 * Group and reference ids resolve only against descriptors already committed, so a target must be
 * parsed before any descriptor that names it.
 */
#include "libtbem/src/TmlDescriptor.h"

#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"

#include <algorithm>
#include <cstdio>

namespace BTML
{

namespace
{
// Unit name passed to every log call in this file.
const char* const kTmlDescriptorUnit = "libtbem/src/TmlDescriptor";

// Keeps only the low 16 bits of the leading integer, so a value of 70000 becomes 4464; used for
// group and reference ids.
std::uint16_t readId(const std::string& text)
{
    return static_cast<std::uint16_t>(TextNum::leadingInteger(text) & 0xFFFFu);
}
} // namespace

// Suffix that parsePath appends to a path ending in '.', so that such a path gets its own key in
// the path index.
const std::string TmlDescriptor::TML_EXPLICIT_TAG = "__VERMILA_EXPLICIT_TAG__";

bool isTimeFormat(TmlFormat format)
{
    return format == FORMAT_TIME64 || format == FORMAT_UTC32 || format == FORMAT_UTC64 ||
           format == FORMAT_LOCAL64;
}

bool isDifferentialFormat(TmlFormat format)
{
    return format == FORMAT_DUINT8 || format == FORMAT_DUINT16 || format == FORMAT_DINT8 ||
           format == FORMAT_DINT16;
}

// Fills the name tables that parseDescriptor and parseFormat look up: the exact text between '<'
// and '>', and the exact format name before its separator.
TmlDescriptor::TmlDescriptor()
    : mTags{{"PTH", TAG_PTH}, {"GRP", TAG_GRP}, {"FRM", TAG_FRM},
            {"MOD", TAG_MOD}, {"REF", TAG_REF}, {"QRY", TAG_QRY}},
      mFormats{{"none", FORMAT_NONE},       {"bool", FORMAT_BOOL},     {"uint8", FORMAT_UINT8},
               {"uint16", FORMAT_UINT16},   {"uint32", FORMAT_UINT32}, {"uint64", FORMAT_UINT64},
               {"int8", FORMAT_INT8},       {"int16", FORMAT_INT16},   {"int32", FORMAT_INT32},
               {"int64", FORMAT_INT64},     {"duint8", FORMAT_DUINT8}, {"duint16", FORMAT_DUINT16},
               {"dint8", FORMAT_DINT8},     {"dint16", FORMAT_DINT16}, {"float32", FORMAT_FLOAT32},
               {"float64", FORMAT_FLOAT64}, {"enum", FORMAT_ENUM},     {"time64", FORMAT_TIME64},
               {"utc32", FORMAT_UTC32},     {"utc64", FORMAT_UTC64},   {"local64", FORMAT_LOCAL64},
               {"utf8", FORMAT_UTF8}}
{
}

// Members start default-built, and copy then fills them, including the tag and format tables.
TmlDescriptor::TmlDescriptor(const TmlDescriptor& other)
{
    copy(other);
}

TmlDescriptor::~TmlDescriptor()
{
    clear();
}

// Empties the id map and both path indexes but keeps the tag and format tables.
void TmlDescriptor::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDescriptors.clear();
    mPathDescriptors.clear();
    mListedPath.clear();
    changedLocked();
}

// Merges source into this set. Descriptors are deep-copied by id and overwrite same-id entries.
// Each copy's reference is then rewired to the copy of its target, or cleared when the target id
// has no copy. Path lists are rebuilt by id, skipping duplicates and ids without a copy, and a
// path whose list ends up empty is not written.
void TmlDescriptor::copy(const TmlDescriptor& source)
{
    if (&source == this)
        return;
    // Lock order: source first, then this set; a set is never copied into its own source.
    std::lock_guard<std::mutex> sourceLock(source.mMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    changedLocked();
    mTags = source.mTags;
    mFormats = source.mFormats;
    for (const auto& [id, d] : source.mDescriptors)
        mDescriptors[id] = std::make_shared<PathDescriptor>(*d);
    // A second pass is needed because a reference may point at an id that the first pass copied
    // later.
    for (const auto& [id, d] : source.mDescriptors) {
        if (d->mpReference == nullptr)
            continue;
        auto it = mDescriptors.find(d->mpReference->mId);
        auto& copyDescriptor = mDescriptors[id];
        if (it != mDescriptors.end()) {
            copyDescriptor->mpReference = it->second.get();
            copyDescriptor->mReferenceHold = it->second;
        } else {
            copyDescriptor->mpReference = nullptr;
            copyDescriptor->mReferenceHold.reset();
        }
    }
    for (const auto& [path, list] : source.mPathDescriptors) {
        std::vector<PathDescriptor*> copied;
        for (const PathDescriptor* d : list) {
            auto it = mDescriptors.find(d->mId);
            if (it != mDescriptors.end() &&
                std::find(copied.begin(), copied.end(), it->second.get()) == copied.end()) {
                copied.push_back(it->second.get());
                mListedPath.emplace(it->second.get(), path);
            }
        }
        if (!copied.empty())
            mPathDescriptors[path] = std::move(copied);
    }
}

// The raw pointer carries no ownership and may dangle once the id is replaced or dropped;
// getDescriptorShared keeps the descriptor alive instead.
const PathDescriptor* TmlDescriptor::getDescriptor(std::uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDescriptors.find(id);
    return it == mDescriptors.end() ? nullptr : it->second.get();
}

std::shared_ptr<const PathDescriptor> TmlDescriptor::getDescriptorShared(std::uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mDescriptors.find(id);
    return it == mDescriptors.end() ? nullptr : it->second;
}

// Returns the first descriptor still listed under path, i.e. the earliest remaining one whose PTH
// entry produced this path.
const PathDescriptor* TmlDescriptor::getDescriptor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPathDescriptors.find(path);
    return (it == mPathDescriptors.end() || it->second.empty()) ? nullptr : it->second.front();
}

// Gives every descriptor listed under path, in listing order; the result is empty when the path is
// unknown.
std::vector<const PathDescriptor*> TmlDescriptor::getDescriptors(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPathDescriptors.find(path);
    if (it == mPathDescriptors.end())
        return {};
    return std::vector<const PathDescriptor*>(it->second.begin(), it->second.end());
}

// Raw pointers in id-map order; callers that must outlive a replacement use getDescriptorsShared.
std::vector<const PathDescriptor*> TmlDescriptor::getDescriptors() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<const PathDescriptor*> all;
    all.reserve(mDescriptors.size());
    for (const auto& entry : mDescriptors)
        all.push_back(entry.second.get());
    return all;
}

std::vector<std::shared_ptr<const PathDescriptor>> TmlDescriptor::getDescriptorsShared() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::shared_ptr<const PathDescriptor>> all;
    all.reserve(mDescriptors.size());
    for (const auto& entry : mDescriptors)
        all.push_back(entry.second);
    return all;
}

// Returns the first descriptor met in id-map iteration whose closer flag is set; parsePath sets
// that flag when the path contains '}'.
const PathDescriptor* TmlDescriptor::getTagCloser() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& entry : mDescriptors)
        if (entry.second->mTagCloser)
            return entry.second.get();
    return nullptr;
}

std::uint16_t TmlDescriptor::getNumberOfDescriptors() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<std::uint16_t>(mDescriptors.size());
}

// Collects the debug line that createDebugData built for each descriptor.
std::vector<std::string> TmlDescriptor::getRawPathDescriptors() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> texts;
    for (const auto& entry : mDescriptors)
        texts.push_back(entry.second->mDebugText);
    return texts;
}

// Caller holds mMutex. Removes the descriptor from every path list that mListedPath records for
// it, and std::remove drops all copies of the pointer at once. Lists left empty are erased, then
// the records themselves are forgotten.
void TmlDescriptor::unlistLocked(const PathDescriptor* descriptor)
{
    auto range = mListedPath.equal_range(descriptor);
    for (auto it = range.first; it != range.second; ++it) {
        auto list = mPathDescriptors.find(it->second);
        if (list == mPathDescriptors.end())
            continue;
        auto& v = list->second;
        v.erase(std::remove(v.begin(), v.end(), descriptor), v.end());
        if (v.empty())
            mPathDescriptors.erase(list);
    }
    mListedPath.erase(range.first, range.second);
}

// Caller holds mMutex. Does nothing for an unknown id. Otherwise it unlists the old descriptor,
// clears every reference to it, and erases its owning pointer, which destroys it unless a shared
// pointer is held elsewhere.
void TmlDescriptor::dropLocked(std::uint16_t id)
{
    auto it = mDescriptors.find(id);
    if (it == mDescriptors.end())
        return;
    const PathDescriptor* old = it->second.get();
    changedLocked();
    unlistLocked(old);
    // No descriptor may keep pointing at the one being replaced.
    for (auto& entry : mDescriptors) {
        if (entry.second->mpReference == old) {
            entry.second->mpReference = nullptr;
            entry.second->mReferenceHold.reset();
        }
    }
    mDescriptors.erase(it);
}

// Caller holds mMutex. Returns null when id is absent, when it is self, or when it equals self's
// own id, so groups and references can never name the id being parsed.
TmlDescriptor::DescriptorPtr TmlDescriptor::findOtherLocked(std::uint16_t id,
                                                            const PathDescriptor* self) const
{
    auto it = mDescriptors.find(id);
    if (it == mDescriptors.end() || it->second.get() == self)
        return nullptr;
    // The descriptor being parsed replaces whatever holds its id; it never finds itself.
    if (self != nullptr && id == self->mId)
        return nullptr;
    return it->second;
}

std::shared_ptr<PathDescriptor> TmlDescriptor::initPathDescriptor(std::uint16_t id)
{
    // The earlier descriptor of this id stays registered until the new one is complete, so
    // concurrent decodes never see the id vanish; registration swaps them under the mutex.
    auto d = std::make_shared<PathDescriptor>();
    d->mId = id;
    return d;
}

// Splits text on '\n' and writes the id right-aligned in three columns, then the last piece, then
// the earlier pieces in order, all separated by spaces. For id 7 and text "<PTH>a\n<FRM>uint8\n"
// the pieces are "<PTH>a", "<FRM>uint8" and "", giving "  7  <PTH>a <FRM>uint8".
void TmlDescriptor::createDebugData(PathDescriptor& descriptor, std::uint16_t id, const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    char idText[16];
    std::snprintf(idText, sizeof idText, "%3u", static_cast<unsigned>(id));
    std::string out = idText;
    out += ' ';
    out += pieces.back();
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        out += ' ';
        out += pieces[i];
    }
    descriptor.mDebugText = std::move(out);
}

// Parses one chunk and either returns true or throws. A helper's false result does not stop the
// loop, so an unknown format or an unresolved group only logs, and the descriptor is still
// committed; only an exception withdraws it.
bool TmlDescriptor::parseDescriptor(const std::uint8_t* data, std::uint32_t size)
{
    if (data == nullptr || size < 2) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                     "TmlDescriptor::parseDescriptor: payload of %u bytes holds no chunk id",
                     static_cast<unsigned>(size));
        throw TbemException("descriptor payload shorter than its chunk id, corrupted descriptor data?");
    }
    // The id is little-endian: bytes 0x05 0x01 give 0x0105, i.e. 261.
    const std::uint16_t id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    DescriptorPtr d = initPathDescriptor(id);
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    createDebugData(*d, id, text);

    try {
        std::size_t pos = 2;
        // A single byte left after the last terminator is never read as an entry, so one trailing
        // pad byte passes.
        while (pos + 1 < size) {
            std::size_t end = pos;
            while (end < size && data[end] != 0 && data[end] != '\n')
                ++end;
            // An entry must end before size; running off the end throws and withdraws the
            // descriptor.
            if (end >= size) {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseDescriptor: entry at offset %u of %u bytes has no end",
                             static_cast<unsigned>(pos), static_cast<unsigned>(size));
                throw TbemException("Description attribute with no end, log corrupted?");
            }
            const std::string entry(reinterpret_cast<const char*>(data) + pos, end - pos);
            const std::size_t entryOffset = pos;
            pos = end + 1;
            if (entry.empty() || entry[0] != '<') {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseDescriptor: missing '<'");
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseDescriptor: entry at offset %u of %u bytes, %u bytes long",
                             static_cast<unsigned>(entryOffset), static_cast<unsigned>(size),
                             static_cast<unsigned>(entry.size()));
                throw TbemException("missing '<', corrupted descriptor data?");
            }
            std::string tag;
            std::string value;
            // Without '>', the tag is everything after '<' and the value is the whole entry, '<'
            // included.
            const std::size_t gt = entry.find('>');
            if (gt == std::string::npos) {
                tag = entry.substr(1);
                value = entry;
            } else {
                tag = entry.substr(1, gt - 1);
                value = entry.substr(gt + 1);
            }
            if (tag.empty()) {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseDescriptor: empty tag");
                continue;
            }
            // The tag table is read under the mutex because copy assigns mTags under the same
            // lock.
            TmlTag kind;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mTags.find(tag);
                if (it == mTags.end()) {
                    btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                                 "TmlDescriptor::parseDescriptor: skipping unknown tag <%s>", tag.c_str());
                    continue;
                }
                kind = it->second;
            }
            // QRY is the only tag allowed an empty value; any other empty value is skipped with a
            // log.
            if (value.empty() && kind != TAG_QRY) {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseDescriptor: empty attribute for <%s>", tag.c_str());
                continue;
            }
            switch (kind) {
            case TAG_PTH:
                parsePath(*d, value);
                break;
            case TAG_GRP:
                parseGroup(*d, value);
                break;
            case TAG_FRM:
                parseFormat(*d, value);
                break;
            case TAG_MOD:
                parseModifier(*d, value);
                break;
            case TAG_REF:
                parseReference(*d, value);
                break;
            case TAG_QRY:
                parseQuery(*d, value);
                break;
            }
        }
    } catch (...) {
        // A half-parsed descriptor is withdrawn; the id it was meant to replace is gone too.
        std::lock_guard<std::mutex> lock(mMutex);
        // The in-progress descriptor was put on path lists by parsePath but never entered the id
        // map, so dropLocked here removes only the older descriptor of this id.
        unlistLocked(d.get());
        dropLocked(id);
        throw;
    }

    // Commit step: the older descriptor of this id is unlisted and erased, references to it are
    // cleared, and the new one takes the id. Its path lists were already filled during parsing.
    std::lock_guard<std::mutex> lock(mMutex);
    dropLocked(id);
    mDescriptors[id] = d;
    changedLocked();
    return true;
}

// Normalises the PTH value. A '+' marks a repeat: "a+b" becomes "a.b" with mRepeatPos 1, and a
// leading "+x" becomes "x" with position 0.
bool TmlDescriptor::parsePath(PathDescriptor& d, const std::string& value)
{
    d.mPath = value;
    const std::size_t plus = d.mPath.find('+');
    if (plus != std::string::npos) {
        d.mRepeat = true;
        d.mRepeatPos = plus;
        if (plus > 0)
            d.mPath[plus] = '.';
        else
            d.mPath.erase(0, 1);
    }
    // Text after '{' becomes mBlockPath and is cut from the path, so "a.b{c" gives path "a.b" and
    // block path "c"; a block carries no value format.
    const std::size_t brace = d.mPath.find('{');
    if (brace != std::string::npos) {
        d.mBlockOpen = true;
        d.mFormat = FORMAT_NONE;
        d.mBlockPath = d.mPath.substr(brace + 1);
        d.mPath.erase(brace);
        // A repeat position that no longer indexes into the shortened path drops the repeat.
        if (d.mRepeat && d.mRepeatPos >= d.mPath.size()) {
            d.mRepeat = false;
            d.mRepeatPos = 0;
        }
    }
    // A '}' anywhere makes this a closer with an empty path, and any repeat is dropped.
    if (d.mPath.find('}') != std::string::npos) {
        d.mTagCloser = true;
        d.mRepeat = false;
        d.mRepeatPos = 0;
        d.mPath.clear();
    }
    if (!d.mPath.empty() && d.mPath.back() == '.')
        d.mPath += TML_EXPLICIT_TAG;

    // Listing happens during parsing, before commit; the catch in parseDescriptor relies on
    // mListedPath to undo it.
    std::lock_guard<std::mutex> lock(mMutex);
    mPathDescriptors[d.mPath].push_back(&d);
    mListedPath.emplace(&d, d.mPath);
    return true;
}

// Reads comma-separated ids, so "3,,5" gives 3 and 5. Each id must name another committed
// descriptor. On the first miss it logs and returns false, keeping the ids accepted so far.
bool TmlDescriptor::parseGroup(PathDescriptor& d, const std::string& value)
{
    d.mGroupIds.clear();
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        const std::string item = value.substr(start, comma - start);
        start = comma + 1;
        // Adjacent commas give no item; a leading or trailing comma gives one (read as 0).
        const bool adjacent = item.empty() && comma < value.size() && comma > 0 && value[comma - 1] == ',';
        if (!adjacent) {
            const std::uint16_t id = readId(item);
            std::lock_guard<std::mutex> lock(mMutex);
            if (!findOtherLocked(id, &d)) {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseGroups: unidentified id %d in group", static_cast<int>(id));
                return false;
            }
            d.mGroupIds.push_back(id);
        }
        if (comma == value.size())
            break;
    }
    return true;
}

// The name ends at ':' or, when there is none, at the first ','. Only the ',' form scans options;
// after ':' the remainder goes only to enum parsing. For "uint8,nill=255,prec=2" the format is
// uint8, mNillable is set with mNilValue "255", and mPrecision becomes 2.
bool TmlDescriptor::parseFormat(PathDescriptor& d, const std::string& value)
{
    std::size_t sep = value.find(':');
    bool options = false;
    if (sep == std::string::npos) {
        sep = value.find(',');
        options = sep != std::string::npos;
    }
    const std::string name = value.substr(0, sep);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mFormats.find(name);
        if (it == mFormats.end()) {
            btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                         "TmlDescriptor::parseFormat: unidentified format '%s'", name.c_str());
            return false;
        }
        d.mFormat = it->second;
    }
    // In the ',' form the enum pairs also pass through the option scan, which ignores them or
    // stops at one shorter than six characters.
    if (d.mFormat == FORMAT_ENUM)
        parseFormatEnum(d, sep == std::string::npos ? value : value.substr(sep + 1));
    if (!options)
        return true;
    for (;;) {
        const std::string rest = value.substr(sep + 1);
        // Any option shorter than six characters ends the scan with a log, so the options after it
        // are never read.
        if (rest.size() < 6) {
            btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                         "TmlDescriptor::parseFormat: unidentified additional '%s'", rest.c_str());
            break;
        }
        // A nill option without '=' only sets the flag; with '=', the value runs to the next comma
        // or to the end.
        if (rest.compare(0, 4, "nill") == 0) {
            d.mNillable = true;
            const std::size_t eq = rest.find('=');
            if (eq != std::string::npos) {
                const std::size_t comma = rest.find(',');
                if (comma != std::string::npos && comma > eq)
                    d.mNilValue = rest.substr(eq + 1, comma - eq - 1);
                else
                    d.mNilValue = rest.substr(eq + 1);
            }
        } else if (rest.compare(0, 4, "prec") == 0 && rest.find('=') != std::string::npos) {
            // Precision keeps the low 8 bits of the number after '='.
            d.mPrecision =
                static_cast<std::uint8_t>(TextNum::leadingInteger(rest.substr(rest.find('=') + 1)) & 0xFFu);
        }
        const std::size_t next = value.find(',', sep + 1);
        if (next == std::string::npos)
            break;
        sep = next;
    }
    return true;
}

// Comma-separated "number=name" pairs fill both lookup directions, so "0=off,1=on" maps 0 to "off"
// and "on" to 1. Numbers keep their low 8 bits, so 256 lands on 0, and in each map a later pair
// with the same key overwrites the earlier one. Empty items are skipped; an item without '=' logs
// and returns false, keeping the earlier pairs.
bool TmlDescriptor::parseFormatEnum(PathDescriptor& d, const std::string& value)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        const std::string item = value.substr(start, comma - start);
        start = comma + 1;
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            if (eq == std::string::npos) {
                btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                             "TmlDescriptor::parseFormatEnum: invalid enumeration '%s'", item.c_str());
                return false;
            }
            const auto v = static_cast<std::uint8_t>(TextNum::leadingInteger(item.substr(0, eq)) & 0xFFu);
            const std::string name = item.substr(eq + 1);
            d.mEnumNames[v] = name;
            d.mEnumValues[name] = v;
        }
        if (comma == value.size())
            break;
    }
    return true;
}

// Splits at the first comma: the text before it initialises the decode modifier, and everything
// after it, further commas included, initialises the encode modifier. With no comma it logs and
// leaves both modifiers untouched.
bool TmlDescriptor::parseModifier(PathDescriptor& d, const std::string& value)
{
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                     "TmlDescriptor::parseModifier: encoding and decoding modifiers required, got [%s]",
                     value.c_str());
        return false;
    }
    d.mDecodeModifier.init(value.substr(0, comma), "x");
    d.mEncodeModifier.init(value.substr(comma + 1), "y");
    return true;
}

// Resolves the REF id to another committed descriptor and copies its path, sharing ownership of
// the target through mReferenceHold. Chains are refused: a target that itself references something
// is rejected. The copied path is not added to the path index here.
bool TmlDescriptor::parseReference(PathDescriptor& d, const std::string& value)
{
    const std::uint16_t id = readId(value);
    DescriptorPtr target;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        target = findOtherLocked(id, &d);
    }
    if (!target) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                     "TmlDescriptor::parseReference: reference to unknown id %d", static_cast<int>(id));
        return false;
    }
    if (target->mpReference != nullptr) {
        btmlDebugOut(BTML_LOG_INFO, kTmlDescriptorUnit, __LINE__,
                     "TmlDescriptor::parseReference: illegal reference to reference");
        return false;
    }
    d.mpReference = target.get();
    d.mReferenceHold = target;
    d.mPath = target->mPath;
    return true;
}

// Marks a query; a non-empty value is parsed as a format, and that result is ignored.
bool TmlDescriptor::parseQuery(PathDescriptor& d, const std::string& value)
{
    d.mQuery = true;
    if (!value.empty())
        parseFormat(d, value);
    return true;
}

} // namespace BTML
