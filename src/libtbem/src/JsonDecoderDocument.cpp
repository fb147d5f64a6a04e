// JSON decoder, second half: each value finds its place in the document by its element path,
// and the document is written as compact JSON text.
#include "libtbem/src/BTML.h"
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/JsonDecoder.h"
#include "libtbem/src/TimelineJsonFormatter.h"

#include <ostream>
#include <vector>

namespace BTML
{

namespace
{
const char* const kJsonDecoderDocumentUnit = "libtbem/src/JsonDecoder";

using Packed = JsonPackedDocument;
} // namespace

// Works out where a value of `path` goes. Depth counts the pieces, one more than the dots, so
// "A.B.E" has depth 3 and anything over kMaxPathDepth is refused before any name is interned. For
// arrays {"A"} and a repeat mark after "A" (repeatPos 1), the steps are one array step "A" with a
// new-element mark, "B" is skipped as the element name, and the leaf is "E" with no marks.
void JsonDecoder::makePlacement(const std::string& path, bool repeat, std::size_t repeatPos, bool blockOpen,
                                Placement& out)
{
    // `out` may still hold an earlier placement, so both fields are reset before the depth check
    // can return.
    out.steps.clear();
    out.stores = false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '.')
            ++depth;
    out.tooDeep = depth > kMaxPathDepth;
    if (out.tooDeep)
        return;

    const std::size_t d = path.rfind('.');
    const std::string_view whole = path;
    const std::string_view leafView = d == std::string::npos ? whole : whole.substr(d + 1);
    std::string_view parent;
    // A block-open path walks all of its pieces and stores nothing; any other path walks only the
    // pieces before its leaf.
    if (blockOpen)
        parent = whole;
    else if (d != std::string::npos)
        parent = whole.substr(0, d);

    std::string& prefix = mPrefix;
    std::string& piece = mPiece;
    prefix.clear();
    // The empty prefix is tested so that an array path at the root also counts; a repeat mark at
    // position 0 marks the first step as a new element.
    bool arrayLevel = mArrays.count(prefix) != 0;
    bool newElement = repeat && repeatPos == 0;
    std::size_t start = 0;
    while (start <= parent.size()) {
        std::size_t dot = parent.find('.', start);
        if (dot == std::string::npos)
            dot = parent.size();
        if (dot > start) {
            piece.assign(parent.substr(start, dot - start));
            if (!prefix.empty())
                prefix += '.';
            prefix += piece;
            // The piece after an array step names its elements and gets no step of its own, so any
            // mark carried onto it is dropped.
            if (arrayLevel) {
                // This piece names the elements of the array just reached.
                arrayLevel = false;
                newElement = false;
            } else {
                arrayLevel = mArrays.count(prefix) != 0;
                // A repeat mark right after this prefix opens an element here when the prefix is
                // an array, and otherwise carries on to the next step.
                const bool opens = repeat && prefix.size() == repeatPos;
                out.steps.push_back(
                    PlacementStep{mPacked.intern(piece), arrayLevel, (arrayLevel && opens) || newElement});
                newElement = opens;
            }
        }
        start = dot + 1;
    }
    out.leafArrayLevel = arrayLevel;
    out.leafNewElement = newElement;
    out.opensElements = false;
    // The key holds each step's name id bytes and 'a' or 'o', but no new-element marks, so walks
    // that differ only in marks share one id.
    mWalkKey.clear();
    for (const PlacementStep& step : out.steps) {
        out.opensElements = out.opensElements || step.newElement;
        const std::uint32_t name = step.name;
        mWalkKey.append(reinterpret_cast<const char*>(&name), sizeof name);
        mWalkKey += step.arrayLevel ? 'a' : 'o';
    }
    // Clearing the map never reuses ids, because mNextWalk keeps counting; a key seen again after
    // a clear gets a fresh id.
    if (mWalkIds.size() >= kMaxWalks)
        mWalkIds.clear();
    auto walk = mWalkIds.try_emplace(mWalkKey, mNextWalk);
    if (walk.second)
        ++mNextWalk;
    out.walk = walk.first->second;
    // The explicit tag as leaf, like a block open, makes the nodes without storing a value.
    if (blockOpen || leafView == TmlDescriptor::TML_EXPLICIT_TAG)
        return;
    out.stores = true;
    out.leaf = mPacked.intern(leafView);
}

std::uint32_t JsonDecoder::getNode(std::uint32_t node, std::uint32_t name, bool arrayLevel, bool newElement,
                                   bool& created, bool& direct)
{
    created = false;
    Packed& doc = mPacked;
    std::uint32_t member = Packed::kNone;
    // A null node first becomes an object; any other non-object kind keeps the walk at `node`, and
    // `direct` is cleared.
    switch (doc.kind(node)) {
    case Packed::kNull:
        doc.makeObject(node);
        break;
    case Packed::kObject:
    case Packed::kIndexedObject:
        member = doc.find(node, name);
        break;
    default:
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::getNode: not supported type in node  %s", doc.nameText(name).c_str());
        direct = false;
        return node;
    }
    // A missing member becomes an object, or at an array level an array whose one object element
    // is returned with `created` set.
    if (member == Packed::kNone) {
        member = doc.addMember(node, name);
        if (arrayLevel) {
            doc.makeArray(member);
            const std::uint32_t element = doc.push(member);
            doc.makeObject(element);
            created = true;
            return element;
        }
        doc.makeObject(member);
        return member;
    }
    switch (doc.kind(member)) {
    case Packed::kArray:
        // An existing array gets a new object element when it is empty or the step opens one; the
        // walk goes on in its last element.
        if (doc.empty(member) || newElement) {
            doc.makeObject(doc.push(member));
            created = true;
        }
        return doc.last(member);
    case Packed::kObject:
    case Packed::kIndexedObject:
        return member;
    // A null member becomes an array at an array level, ending in a new object element; otherwise
    // the walk stays at `node`.
    case Packed::kNull:
        if (arrayLevel) {
            doc.makeArray(member);
            doc.push(member);
            const std::uint32_t element = doc.push(member);
            doc.makeObject(element);
            created = true;
            return element;
        }
        direct = false;
        return node;
    default:
        direct = false;
        return node;
    }
}

void JsonDecoder::addValueToJson(const Scalar& value, std::uint32_t node, std::uint32_t name, bool arrayLevel,
                                 bool newElement, bool nodeIsNew)
{
    Packed& doc = mPacked;
    auto setMember = [&doc, &value, name](std::uint32_t object) {
        const std::uint32_t member = doc.find(object, name);
        if (member == Packed::kNone)
            doc.addMember(object, name, value);
        else
            doc.set(member, value);
    };
    // A null node becomes an object holding the member, or, when a new element is asked for, an
    // array whose single object element holds it.
    switch (doc.kind(node)) {
    case Packed::kNull:
        if (newElement) {
            doc.makeArray(node);
            const std::uint32_t element = doc.push(node);
            doc.makeObject(element);
            doc.addMember(element, name, value);
        } else {
            doc.makeObject(node);
            doc.addMember(node, name, value);
        }
        return;
    case Packed::kObject:
    case Packed::kIndexedObject: {
        if (!newElement) {
            setMember(node);
            return;
        }
        if (arrayLevel) {
            // The fresh array element becomes the value. When no element was made (the
            // array path holds something else), the value is kept as a member instead of
            // replacing an ancestor with other content.
            if (nodeIsNew)
                doc.set(node, value);
            else
                setMember(node);
            return;
        }
        // Outside an array level a new element is appended to the member's array. A missing member
        // gets a one-element array, unless the value is null, which leaves a null member. A member
        // of any other kind is left as it is and the value is not placed.
        const std::uint32_t member = doc.find(node, name);
        if (member == Packed::kNone) {
            const std::uint32_t added = doc.addMember(node, name);
            if (value.kind != Packed::kNull) {
                doc.makeArray(added);
                doc.set(doc.push(added), value);
            }
        } else if (doc.kind(member) == Packed::kArray) {
            doc.set(doc.push(member), value);
        } else if (doc.kind(member) == Packed::kNull) {
            doc.makeArray(member);
            doc.push(member);
            doc.set(doc.push(member), value);
        }
        return;
    }
    case Packed::kArray: {
        const std::uint32_t last = doc.last(node);
        // An array node takes a new object element when one is asked for, when it is empty, or
        // when its last element is not an object; otherwise the member is set in the last element.
        if (newElement || last == Packed::kNone || !doc.isObject(last)) {
            const std::uint32_t element = doc.push(node);
            doc.makeObject(element);
            doc.addMember(element, name, value);
        } else {
            setMember(last);
        }
        return;
    }
    default:
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::addValueToJson: not supported type");
    }
}

Util::Json::Value& JsonDecoder::get()
{
    // The value is made anew from the packed form on every call, so earlier references see the new
    // content.
    mDocument = mPacked.toValue(Packed::kRoot);
    return mDocument;
}

void JsonDecoder::get(std::ostream& os)
{
    embedNodes();
    std::string rest; // stays empty: the text goes to the stream
    mPacked.write(Packed::kRoot, rest, &os);
    // mWalk is reset after the root is cleared, because the node it names no longer exists.
    mPacked.clearContainer(Packed::kRoot);
    mWalk = 0;
}

void JsonDecoder::embedNodes()
{
    Packed& doc = mPacked;
    // The names are only looked up, not interned, so a name that was never interned means no
    // sample can hold it and nothing is done.
    const std::uint32_t samplesName = doc.findName("Samples");
    const std::uint32_t attributesName = doc.findName("Attributes");
    if (!doc.isObject(Packed::kRoot) || samplesName == Packed::kNone || attributesName == Packed::kNone)
        return;
    const std::uint32_t samples = doc.find(Packed::kRoot, samplesName);
    if (samples == Packed::kNone || doc.kind(samples) != Packed::kArray)
        return;

    const TimelineJsonFormatter formatter(mDescriptorSet);
    const std::string& ns = formatter.attributeNamespace();
    const std::uint32_t nsName = ns.empty() ? Packed::kNone : doc.findName(ns);
    const std::uint32_t rrName = doc.findName("R-R");
    const std::uint32_t ibiName = doc.findName("IBI");
    const std::uint32_t dataName = doc.intern("Data");
    std::string text;
    std::string numbers;
    std::vector<std::uint32_t> list;
    // `list` first holds the sample nodes; the interval entries are read from index sampleCount on
    // and cut off again, so the samples in front stay valid for this loop.
    doc.children(samples, list);
    const std::size_t sampleCount = list.size();
    for (std::size_t k = 0; k < sampleCount; ++k) {
        const std::uint32_t sample = list[k];
        // An element that is not an object is carried along unembedded.
        if (!doc.isObject(sample))
            continue;
        const std::uint32_t attributes = doc.find(sample, attributesName);
        if (attributes == Packed::kNone || !doc.isObject(attributes))
            continue;
        // The "R-R" intervals of the attribute namespace become one text, "Data".
        const std::uint32_t nsNode = nsName == Packed::kNone ? Packed::kNone : doc.find(attributes, nsName);
        if (nsNode != Packed::kNone && doc.isObject(nsNode) && !doc.empty(nsNode) &&
            rrName != Packed::kNone && ibiName != Packed::kNone) {
            const std::uint32_t rr = doc.find(nsNode, rrName);
            // An "R-R" object that already has "Data" is left alone, so its intervals are not
            // joined twice.
            if (rr != Packed::kNone && doc.isObject(rr) && doc.find(rr, dataName) == Packed::kNone) {
                const std::uint32_t ibi = doc.find(rr, ibiName);
                if (ibi != Packed::kNone && doc.kind(ibi) == Packed::kArray) {
                    numbers.clear();
                    list.resize(sampleCount);
                    doc.children(ibi, list);
                    // Only integer entries are joined, unsigned ones as unsigned and the rest as
                    // signed 64-bit, so entries 812 and 790 give "812,790".
                    for (std::size_t i = sampleCount; i < list.size(); ++i) {
                        const std::uint32_t v = list[i];
                        if (!doc.isInteger(v))
                            continue;
                        if (!numbers.empty())
                            numbers += ',';
                        // The whole value: intervals are never narrowed.
                        numbers += doc.kind(v) == Packed::kUInt
                                       ? std::to_string(doc.bits(v))
                                       : std::to_string(static_cast<std::int64_t>(doc.bits(v)));
                    }
                    list.resize(sampleCount);
                    // The joined text replaces the "IBI" array.
                    doc.set(doc.addMember(rr, dataName), doc.text(numbers));
                    doc.eraseMember(rr, ibiName);
                }
            }
        }
        text.clear();
        // The whole "Attributes" object, intervals included, is written as compact JSON and put
        // back in its place as one string value.
        doc.write(attributes, text);
        doc.set(attributes, doc.text(text));
    }
}

} // namespace BTML
