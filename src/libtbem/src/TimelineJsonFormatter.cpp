/*
 * Moves timeline JSON samples between an embedded form and an expanded form, and cuts a timeline
 * document into separate JSON texts. Embedding turns each sample's "R-R" "IBI" integer array into
 * one comma-separated "Data" string, then turns its Attributes object into JSON text; expanding
 * does the reverse in the reverse order, for JSON values and for property trees. The interval
 * steps run only when the descriptor-set constructor found an attribute namespace. split groups
 * samples by Source when asked, and limitSamples then moves leading batches out by sample count or
 * time span, embedding each sample and writing each batch as one JSON text.
 */
#include "libtbem/src/TimelineJsonFormatter.h"

#include "Common/StringConv.h"
#include "libtbem/src/TextNum.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

namespace BTML
{

namespace
{
const std::string kSamplesNodeName = "Samples";
const std::string kSourceFieldName = "Source";
const std::string kAttributesNodeName = "Attributes";
// Read by limitSamples; its text must match the 29-character shape that iso8601TimeConversion
// accepts.
const std::string kTimeStampFieldName = "TimeISO8601";

using Util::Json::Value;

// Strips C-locale white space from both ends; text made only of white space gives an empty string.
std::string trim(const std::string& text)
{
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && TextNum::isSpace(text[b]))
        ++b;
    while (e > b && TextNum::isSpace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// Empty pieces are dropped: "1,,2," gives {"1","2"}, and an empty text gives no pieces at all.
std::vector<std::string> splitPieces(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// One interval as a JSON integer; false when the piece is not a whole decimal integer.
bool intervalValue(const std::string& piece, Value& out)
{
    // Signed is tried first, so negatives and values up to INT64_MAX stay signed and only 2^63 to
    // 2^64-1 become unsigned. from_chars takes no '+' and no white space, so "+5" or " 5" is
    // refused.
    std::int64_t s = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), s);
    if (r.ec == std::errc() && r.ptr == piece.data() + piece.size()) {
        out = Value(s);
        return true;
    }
    std::uint64_t u = 0;
    auto ru = std::from_chars(piece.data(), piece.data() + piece.size(), u);
    if (ru.ec == std::errc() && ru.ptr == piece.data() + piece.size()) {
        out = Value(u);
        return true;
    }
    return false;
}

bool isTimelineDocument(const Value& value)
{
    if (!value.is_object())
        return false;
    auto it = value.find(kSamplesNodeName);
    return it != value.end() && it->is_array();
}

// A sample with no Source field gets the field name itself, so all such samples share one group
// key in split.
const std::string& sourceOf(const Value& sample)
{
    auto it = sample.find(kSourceFieldName);
    if (it == sample.end())
        return kSourceFieldName;
    return Util::Json::getStr(*it);
}

// "YYYY-MM-DDThh:mm:ss.fff" (or a space for the T): the only shape handed to Boost's reader,
// which overflows on some malformed fields instead of refusing them.
bool isLocalTimeShape(std::string_view text)
{
    // 'd' stands for any digit and 'T' for either 'T' or a space; every other character must match
    // exactly.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
    if (text.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char want = kShape[i];
        if (want == 'd' ? (c < '0' || c > '9') : want == 'T' ? (c != 'T' && c != ' ') : c != want)
            return false;
    }
    return true;
}

} // namespace

// An expired descriptor set leaves the namespace empty, which turns both interval conversions off.
// "tuvaro/tml" is probed before "tml" and the first hit wins; the probed name looks like
// "Samples.TimelineSample.Attributes.tml.R-R.IBI", or the same without "TimelineSample.".
TimelineJsonFormatter::TimelineJsonFormatter(std::weak_ptr<TmlDescriptor> descriptorSet)
{
    auto set = descriptorSet.lock();
    if (!set)
        return;
    const std::string longPrefix = kSamplesNodeName + ".TimelineSample." + kAttributesNodeName + ".";
    const std::string shortPrefix = kSamplesNodeName + "." + kAttributesNodeName + ".";
    const std::string suffix = "R-R.IBI";
    for (const char* ns : {"tuvaro/tml", "tml"}) {
        const std::string n = std::string(ns) + ".";
        if (set->getDescriptor(longPrefix + n + suffix) != nullptr ||
            set->getDescriptor(shortPrefix + n + suffix) != nullptr) {
            mAttributeNamespace = ns;
            break;
        }
    }
    mHasAttributeNamespace = !mAttributeNamespace.empty();
}

TimelineJsonFormatter::TimelineJsonFormatter(const Options& options) : mOptions(options) {}

// One formatter serves the whole document. Each member catches its own failures, so a sample that
// fails one step is left as that step found it.
void TimelineJsonFormatter::embedNodes(std::weak_ptr<TmlDescriptor> descriptorSet, Value& document)
{
    if (!isTimelineDocument(document))
        return;
    TimelineJsonFormatter formatter(std::move(descriptorSet));
    for (Value& sample : document[kSamplesNodeName]) {
        // An element that is not an object is carried along unembedded.
        if (!sample.is_object())
            continue;
        auto& object = sample.get_ref<Util::Json::Object&>();
        // The intervals are packed while Attributes is still an object; once embedAttributes has
        // made it text, the R-R lookup can no longer reach IBI.
        formatter.convertIBItoData(object);
        formatter.embedAttributes(object);
    }
}

void TimelineJsonFormatter::expandEmbeddedNodes(std::weak_ptr<TmlDescriptor> descriptorSet, Value& document)
{
    // Any failure ends the loop silently, so samples handled before it stay expanded and the rest
    // stay embedded. Attributes are parsed first, so that convertDatatoIBI sees an object.
    try {
        if (!isTimelineDocument(document))
            return;
        TimelineJsonFormatter formatter(std::move(descriptorSet));
        for (Value& sample : document[kSamplesNodeName]) {
            if (!sample.is_object())
                continue;
            auto& object = sample.get_ref<Util::Json::Object&>();
            formatter.expandAttributes(object);
            formatter.convertDatatoIBI(object);
        }
    } catch (...) {
    }
}

// In a property tree read from JSON, array elements are the children with empty names, so only
// those are treated as samples.
void TimelineJsonFormatter::expandEmbeddedNodes(std::weak_ptr<TmlDescriptor> descriptorSet,
                                                boost::property_tree::ptree& tree)
{
    auto samples = tree.get_child_optional(kSamplesNodeName);
    if (!samples)
        return;
    TimelineJsonFormatter formatter(std::move(descriptorSet));
    for (auto& child : *samples) {
        if (!child.first.empty())
            continue;
        formatter.expandAttributes(child.second);
        formatter.convertDatatoIBI(child.second);
    }
}

// Any missing key makes at() throw, which is caught and leaves the sample unchanged. An existing
// "Data" is never overwritten, and non-integer IBI elements are left out of the text: [800, 812]
// gives "800,812".
void TimelineJsonFormatter::convertIBItoData(Util::Json::Object& sample) const
{
    if (!mHasAttributeNamespace)
        return;
    try {
        auto& attributes = Util::Json::getObject(sample.at(kAttributesNodeName));
        auto& ns = Util::Json::getObject(attributes.at(mAttributeNamespace));
        if (ns.empty())
            return;
        auto& rr = Util::Json::getObject(ns.at("R-R"));
        if (rr.count("Data") != 0 || rr.count("IBI") == 0)
            return;
        const auto& ibi = Util::Json::getArray(rr.at("IBI"));
        std::string text;
        for (const Value& v : ibi) {
            if (!v.is_number_integer())
                continue;
            if (!text.empty())
                text += ',';
            // The whole value: intervals are never narrowed.
            text += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                           : std::to_string(v.get<std::int64_t>());
        }
        rr["Data"] = Value(text);
        rr.erase("IBI");
    } catch (...) {
    }
}

// The Attributes value is replaced by its JSON text only when the text is non-empty; a thrown
// failure leaves the value as it was.
void TimelineJsonFormatter::embedAttributes(Util::Json::Object& sample) const
{
    try {
        auto it = sample.find(kAttributesNodeName);
        if (it == sample.end())
            return;
        Util::Json::getObject(it->second);
        std::string text = Util::Json::write(it->second);
        if (!text.empty())
            it->second = Value(std::move(text));
    } catch (...) {
    }
}

// Only a string that starts with '{' after trimming is parsed, and the result replaces the string
// only when it is an object; a parse failure leaves the text in place.
void TimelineJsonFormatter::expandAttributes(Util::Json::Object& sample) const
{
    try {
        auto it = sample.find(kAttributesNodeName);
        if (it == sample.end() || !it->second.is_string())
            return;
        const std::string text = trim(it->second.get<std::string>());
        if (text.empty() || text[0] != '{')
            return;
        Value parsed;
        Util::Json::read(text, parsed);
        if (parsed.is_object())
            it->second = std::move(parsed);
    } catch (...) {
    }
}

// "800,812" becomes [800, 812]. A text such as ",," yields no pieces, so the empty array is
// refused and "Data" is kept.
void TimelineJsonFormatter::convertDatatoIBI(Util::Json::Object& sample) const
{
    if (!mHasAttributeNamespace)
        return;
    try {
        auto it = sample.find(kAttributesNodeName);
        if (it == sample.end() || !it->second.is_object())
            return;
        auto& ns = Util::Json::getObject(it->second.at(mAttributeNamespace));
        auto rrIt = ns.find("R-R");
        if (rrIt == ns.end())
            return;
        auto& rr = Util::Json::getObject(rrIt->second);
        auto dataIt = rr.find("Data");
        const std::string text =
            (dataIt != rr.end() && dataIt->second.is_string()) ? dataIt->second.get<std::string>() : "";
        if (text.empty())
            return;
        // Every piece is converted before "Data" goes, so a text that does not convert stays.
        Value ibi = Value::array();
        for (const std::string& piece : splitPieces(text, ',')) {
            Value v;
            if (!intervalValue(piece, v))
                return;
            ibi.push_back(std::move(v));
        }
        if (ibi.empty())
            return;
        rr.erase("Data");
        rr["IBI"] = std::move(ibi);
    } catch (...) {
    }
}

// An Attributes node that has children is taken as already expanded. A missing node trims to empty
// text and is left alone.
void TimelineJsonFormatter::expandAttributes(boost::property_tree::ptree& sample) const
{
    auto attributes = sample.get_child_optional(kAttributesNodeName);
    if (attributes && !attributes->empty())
        return;
    const std::string text = trim(attributes ? attributes->data() : std::string());
    if (text.empty() || text[0] != '{')
        return;
    boost::property_tree::ptree parsed;
    try {
        // Nesting-checked, and serialised with every other tree read of JSON.
        std::stringstream in(text, std::ios::in | std::ios::out);
        Util::read_json_thread_safe(in, parsed);
    } catch (const std::exception&) {
        return;
    }
    sample.put_child(kAttributesNodeName, parsed);
}

// Unlike the JSON version, pieces are not checked as integers: each becomes a string value in an
// unnamed child, which is how a property tree holds an array.
void TimelineJsonFormatter::convertDatatoIBI(boost::property_tree::ptree& sample) const
{
    if (!mHasAttributeNamespace)
        return;
    // The namespace holds '/', which is not a path separator here.
    auto attributes = sample.get_child_optional(kAttributesNodeName);
    if (!attributes)
        return;
    // With '\0' as the separator, the whole namespace name is one key.
    auto ns =
        attributes->get_child_optional(boost::property_tree::ptree::path_type(mAttributeNamespace, '\0'));
    if (!ns)
        return;
    auto rr = ns->get_child_optional("R-R");
    if (!rr)
        return;
    const std::string text = rr->get<std::string>("Data", "");
    if (text.empty())
        return;
    const auto pieces = splitPieces(text, ',');
    if (pieces.empty())
        return;
    rr->erase("Data");
    boost::property_tree::ptree list;
    for (const auto& piece : pieces)
        list.push_back(boost::property_tree::ptree::value_type("", boost::property_tree::ptree(piece)));
    rr->put_child("IBI", list);
}

// Accepts exactly 23 characters of local time followed by a 6-character zone such as "+05:30"; any
// other length or shape gives not_a_date_time. For "+05:30" the '+' is dropped, hours 5 and
// minutes 30 are added to the local time. A zone that does not split into two pieces returns the
// local time unchanged.
boost::posix_time::ptime TimelineJsonFormatter::iso8601TimeConversion(const std::string& text) const
{
    if (text.size() != 29 || !isLocalTimeShape(std::string_view(text).substr(0, 23)))
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    std::string local = text.substr(0, 23);
    for (char& c : local)
        if (c == 'T')
            c = ' ';
    boost::posix_time::ptime t = boost::posix_time::time_from_string(local);
    const std::string zone = text.substr(23);
    const auto pieces = splitPieces(zone, ':');
    if (pieces.size() != 2)
        return t;
    int hours = 0;
    int minutes = 0;
    std::string h = pieces[0];
    if (!h.empty() && h[0] == '+')
        h.erase(0, 1);
    auto r1 = std::from_chars(h.data(), h.data() + h.size(), hours);
    auto r2 = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), minutes);
    // A non-numeric zone throws; limitSamples catches it, and that sample then adds nothing to the
    // time span.
    if (r1.ec != std::errc() || r1.ptr != h.data() + h.size() || r2.ec != std::errc() ||
        r2.ptr != pieces[1].data() + pieces[1].size())
        throw std::invalid_argument("TimelineJsonFormatter: zone offset is not a number");
    hours = static_cast<std::int8_t>(hours);
    minutes = static_cast<std::int8_t>(minutes);
    // The sign of the zone applies to its minutes too (-00:30 is thirty minutes behind).
    if (hours < 0 || zone[0] == '-')
        minutes = -minutes;
    return t + boost::posix_time::hours(hours) + boost::posix_time::minutes(minutes);
}

// A value that is not a timeline document is written whole as a single text. The source scan runs
// only when the options limit by source, and it stops at the second distinct source it meets.
std::vector<std::string> TimelineJsonFormatter::split(Value& value) const
{
    std::vector<std::string> out;
    if (!isTimelineDocument(value)) {
        writeSamples(value, out);
        return out;
    }
    Value& samples = value[kSamplesNodeName];
    bool several = false;
    if (mOptions.sourceLimited()) {
        std::string remembered;
        for (const Value& sample : samples) {
            if (!sample.is_object())
                continue;
            const std::string& source = sourceOf(sample);
            if (remembered.empty() || source == remembered) {
                remembered = source;
            } else {
                several = true;
                break;
            }
        }
    }
    if (!several) {
        handleSamples(value, out);
        return out;
    }
    // A std::map orders the groups, so their texts come out sorted by source name rather than in
    // order of first appearance. Non-object samples join no group.
    std::map<std::string, Value> groups;
    for (Value& sample : samples) {
        if (!sample.is_object())
            continue;
        const std::string source = sourceOf(sample);
        auto it = groups.find(source);
        if (it == groups.end()) {
            Value group = Value::object();
            group[kSamplesNodeName] = Value::array();
            it = groups.emplace(source, std::move(group)).first;
        }
        it->second[kSamplesNodeName].push_back(sample);
    }
    // The samples have gone into the groups, so the original array is emptied.
    samples = Value::array();
    for (auto& entry : groups)
        handleSamples(entry.second, out);
    return out;
}

// Each false return from limitSamples has written one batch and removed it from the front; the
// true return writes what is left.
void TimelineJsonFormatter::handleSamples(Value& document, std::vector<std::string>& out) const
{
    while (!limitSamples(document, out)) {
    }
}

// With a sample limit of 3 and 7 samples, three calls write 3, 3 and 1 samples. The time span is
// the gap between the earliest and latest parseable stamps seen so far. The sample that makes the
// span reach the limit is left out of the batch before it is embedded, so it opens the next batch.
bool TimelineJsonFormatter::limitSamples(Value& document, std::vector<std::string>& out) const
{
    boost::posix_time::ptime earliest(boost::posix_time::not_a_date_time);
    boost::posix_time::ptime latest(boost::posix_time::not_a_date_time);
    const auto limit = mOptions.timeLimit();
    auto& samples = document[kSamplesNodeName].get_ref<Util::Json::Array&>();
    bool cut = mOptions.sampleLimited() && samples.size() > mOptions.sampleLimit();
    std::size_t n = cut ? mOptions.sampleLimit() : samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!samples[i].is_object())
            continue;
        auto& sample = samples[i].get_ref<Util::Json::Object&>();
        if (mOptions.timeLimited()) {
            try {
                const auto t = iso8601TimeConversion(Util::Json::getStr(sample.at(kTimeStampFieldName)));
                if (!t.is_not_a_date_time()) {
                    if (earliest.is_not_a_date_time() || t < earliest)
                        earliest = t;
                    if (latest.is_not_a_date_time() || t > latest)
                        latest = t;
                    // The break comes before the embedding steps below, so sample i is embedded on
                    // the next call instead.
                    if (latest - earliest >= limit) {
                        cut = true;
                        n = i;
                        break;
                    }
                }
            } catch (...) {
            }
        }
        convertIBItoData(sample);
        embedAttributes(sample);
    }
    if (cut) {
        Value part = Value::object();
        Value& partSamples = part[kSamplesNodeName] = Value::array();
        auto& moved = partSamples.get_ref<Util::Json::Array&>();
        moved.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            moved.push_back(std::move(samples[i]));
        // The moved-from slots are removed, so the next call starts at the first sample not yet
        // written.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        writeSamples(part, out);
        return false;
    }
    // Cut batches hold only "Samples", but the last text is the whole document, including any
    // other top-level members.
    writeSamples(document, out);
    samples.clear();
    return true;
}

// Appends one JSON text for each call.
void TimelineJsonFormatter::writeSamples(const Value& object, std::vector<std::string>& out)
{
    out.push_back(Util::Json::write(object));
}

} // namespace BTML
