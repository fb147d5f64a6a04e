#include "libtbem/src/TmlTextTree.h"

#include "libtbem/src/DecoderBase.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlDescriptor.h"
#include "libtbem/src/XmlText.h"

#include <cstring>
#include <new>

namespace BTML
{

TmlTextTree::TmlTextTree()
{
    mNames.emplace_back(); // the root's name
    mNameIds.emplace(std::string(), 0);
    mBlocks.push_back(
        static_cast<Element*>(mArena.allocate(sizeof(Element) << kBlockBits, alignof(Element))));
    new (&at(0)) Element();
    mSize = 1;
}

std::uint32_t TmlTextTree::nameId(std::string_view name)
{
    auto it = mNameIds.find(name);
    if (it != mNameIds.end())
        return it->second;
    const auto id = static_cast<std::uint32_t>(mNames.size());
    mNames.emplace_back(name);
    mNameIds.emplace(mNames.back(), id);
    return id;
}

void TmlTextTree::index(Node parent)
{
    for (Node c = at(parent).first; c != kNone; c = at(c).next)
        mFirstByName.try_emplace(key(parent, at(c).name), c);
    at(parent).indexed = true;
}

TmlTextTree::Node TmlTextTree::appendChild(Node parent, std::string_view name)
{
    if ((mSize >> kBlockBits) == mBlocks.size())
        mBlocks.push_back(
            static_cast<Element*>(mArena.allocate(sizeof(Element) << kBlockBits, alignof(Element))));
    const Node n = mSize++;
    Element& e = *new (&at(n)) Element();
    e.name = nameId(name);
    Element& p = at(parent);
    if (p.last == kNone)
        p.first = n;
    else
        at(p.last).next = n;
    p.last = n;
    if (p.children <= kIndexFrom)
        ++p.children;
    if (p.indexed)
        mFirstByName.try_emplace(key(parent, e.name), n); // keeps an earlier child of the name
    else if (p.children > kIndexFrom)
        index(parent);
    return n;
}

void TmlTextTree::setText(Node node, std::string_view text, std::uint8_t timeFormat)
{
    Element& e = at(node);
    e.timeFormat = timeFormat;
    e.textSize = static_cast<std::uint32_t>(text.size());
    std::uint64_t count = 0;
    if (text.empty()) {
        e.textKind = kNoText;
    } else if (timeFormat != 0 && TextNum::wholeUint64(text, count)) {
        e.textKind = kCount;
        std::memcpy(e.data, &count, sizeof count);
    } else if (text.size() <= sizeof e.data) {
        e.textKind = kInline;
        std::memcpy(e.data, text.data(), text.size());
    } else {
        e.textKind = kStored;
        char* copy = static_cast<char*>(mArena.allocate(text.size(), 1));
        std::memcpy(copy, text.data(), text.size());
        std::memcpy(e.data, &copy, sizeof copy);
    }
}

TmlTextTree::Node TmlTextTree::findChild(Node parent, std::string_view name) const
{
    auto id = mNameIds.find(name);
    if (id == mNameIds.end())
        return kNone;
    const Element& p = at(parent);
    if (p.indexed) {
        auto it = mFirstByName.find(key(parent, id->second));
        return it == mFirstByName.end() ? kNone : it->second;
    }
    for (Node c = p.first; c != kNone; c = at(c).next)
        if (at(c).name == id->second)
            return c;
    return kNone;
}

void TmlTextTree::makeNil(Node node)
{
    Element& e = at(node);
    if (e.indexed) {
        for (Node c = e.first; c != kNone; c = at(c).next)
            mFirstByName.erase(key(node, at(c).name));
    }
    e.first = e.last = kNone;
    e.children = 0;
    e.indexed = false;
    e.textKind = kNoText;
    e.textSize = 0;
    e.timeFormat = 0;
    e.nil = true;
}

class TmlTextTree::Writer
{
  public:
    Writer(const TmlTextTree& tree, std::ostream& os) : mTree(tree), mOs(os)
    {
        mOut.reserve(kFlushAt + 4096);
    }

    void document()
    {
        mOut += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        element(mTree.root(), -1);
        flush();
    }

  private:
    static constexpr std::size_t kFlushAt = 60 * 1024;

    void flush()
    {
        mOs.write(mOut.data(), static_cast<std::streamsize>(mOut.size()));
        mOut.clear();
    }

    void indent(int n)
    {
        if (n > 0)
            mOut.append(static_cast<std::size_t>(n), '\t');
    }

    void text(std::string_view raw)
    {
        if (raw.empty())
            return;
        std::string fixed;
        if (!XmlText::isText(raw)) {
            fixed = XmlText::fixText(raw);
            raw = fixed;
        }
        if (raw.find_first_not_of(' ') == std::string_view::npos) {
            mOut += "&#32;";
            mOut.append(raw.size() - 1, ' ');
            return;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char* entity;
            switch (raw[i]) {
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '&':
                entity = "&amp;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            default:
                continue;
            }
            mOut.append(raw.substr(start, i - start));
            mOut += entity;
            start = i + 1;
        }
        mOut.append(raw.substr(start));
    }

    void element(Node n, int level)
    {
        const Element& e = mTree.at(n);
        const std::string& key = mTree.mNames[e.name];
        const bool marker = key == TmlDescriptor::TML_EXPLICIT_TAG;
        std::string scratch;
        std::string_view data;
        switch (e.textKind) {
        case kInline:
            data = std::string_view(e.data, e.textSize);
            break;
        case kStored: {
            const char* stored = nullptr;
            std::memcpy(&stored, e.data, sizeof stored);
            data = std::string_view(stored, e.textSize);
            break;
        }
        case kCount: {
            std::uint64_t count = 0;
            std::memcpy(&count, e.data, sizeof count);
            scratch = DecoderBase::iso8601TimeConversion(count, static_cast<TmlFormat>(e.timeFormat));
            data = scratch;
            break;
        }
        default:
            break;
        }
        if (e.timeFormat != 0 && e.textKind != kCount && !data.empty()) {
            std::uint64_t count = 0;
            TextNum::wholeUint64(data, count); // checked when the value was kept
            scratch = DecoderBase::iso8601TimeConversion(count, static_cast<TmlFormat>(e.timeFormat));
            data = scratch;
        }
        const bool hasElements = e.first != kNone;
        if (data.empty() && !hasElements && !e.nil) {
            if (level >= 0) {
                indent(level);
                mOut += '<';
                mOut += key;
                mOut += "/>\n";
            }
        } else {
            const bool attributesOnly = data.empty() && !hasElements;
            if (level >= 0) {
                indent(level);
                if (e.nil) {
                    mOut += '<';
                    mOut += key;
                    mOut += " xsi:nil=\"true\"";
                    mOut += attributesOnly ? "/>\n" : ">";
                } else if (!marker) {
                    mOut += '<';
                    mOut += key;
                    mOut += '>';
                }
                if (!attributesOnly && hasElements)
                    mOut += '\n';
            }
            if (!data.empty()) {
                if (hasElements)
                    indent(level + 1);
                text(data);
                if (hasElements)
                    mOut += '\n';
            }
            for (Node c = e.first; c != kNone; c = mTree.at(c).next)
                element(c, level + 1);
            if (level >= 0 && !attributesOnly) {
                if (hasElements)
                    indent(level);
                if (!marker) {
                    mOut += "</";
                    mOut += key;
                    mOut += '>';
                }
                mOut += '\n';
            }
        }
        if (mOut.size() >= kFlushAt)
            flush();
    }

    const TmlTextTree& mTree;
    std::ostream& mOs;
    std::string mOut;
};

void TmlTextTree::write(std::ostream& os) const
{
    Writer(*this, os).document();
}

} // namespace BTML
