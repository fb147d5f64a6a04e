/*
 * Builds a simulated watch's TML answers and installs them on the device's NspSimFiles. A fixed
 * descriptor blob of path and query entries is parsed into a descriptor set. A parser over that
 * set encodes each piece of TML text that small element-building helpers produce from a
 * SimZuntState. installZuntWatch sets the descriptor and settings streams, one path answer per
 * supported query, and the optional binary-area and waypoint streams. The remaining functions
 * parse log-book lines and encode or decode blobs with a fresh descriptor set on every call.
 */
#include "tests/sim/NspSimZunt.h"

#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDecoder.h"
#include "libtbem/src/TmlDescriptor.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Sim
{

namespace
{

// One descriptor chunk per entry: chunk id 0, {u16 id} and the descriptor text. Ids above 254
// are not needed.
SimBytes zuntDescriptorBlob()
{
    // The blob opens with these eight literal bytes, followed by one chunk per entry below.
    SimBytes blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::pair<std::uint8_t, std::string> entries[] = {
        {1, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"},
        {2, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
        {3, "<PTH>tml.DeviceSettings.Customizations.Enabled\n<FRM>uint8\n"},
        {4, "<PTH>tml.DeviceSettings.Rules+Id\n<FRM>uint32\n"},
        {5, "<PTH>tml.DeviceSettings.Time.TimeISO8601\n<FRM>utf8\n"},
        {6, "<PTH>tml.DeviceSettings.Status.IsQvSynced\n<FRM>bool\n"},
        {7, "<PTH>tml.DeviceSettings.Status.Timestamp\n<FRM>utf8\n"},
        {8, "<PTH>tml.Navigation.PointsOfInterest.Status.IsQvSynced\n<FRM>bool\n"},
        {9, "<PTH>tml.Navigation.PointsOfInterest.Status.Timestamp\n<FRM>utf8\n"},
        {10, "<PTH>tml.DeviceLogBook.Summary.Count\n<FRM>uint32\n"},
        {11, "<PTH>tml.DeviceLogBook.Summary.UnsyncedQvLogCount\n<FRM>uint32\n"},
        {12, "<PTH>tml.DeviceLogBook.Summary.Entries+Entry{E\n"},
        {13, "<PTH>E.Time\n<FRM>utf8\n"},
        {14, "<PTH>E.IsQvSynced\n<FRM>bool\n"},
        {15, "<PTH>E.MemArea.StartAddress1\n<FRM>int32\n"},
        {16, "<PTH>E.MemArea.EndAddress1\n<FRM>int32\n"},
        {17, "<PTH>E.MemArea.StartAddress2\n<FRM>int32\n"},
        {18, "<PTH>E.MemArea.EndAddress2\n<FRM>int32\n"},
        {19, "<PTH>}\n<FRM>uint8\n"},
        {20, "<PTH>tml.TimelinePart.Samples+Sample{S\n"},
        {21, "<PTH>S.TimeISO8601\n<FRM>utf8\n"},
        {22, "<PTH>S.Hr\n<FRM>uint8\n"},
        {23, "<PTH>tml.DeviceHistory.Summary.Distance\n<FRM>uint32\n"},
        {24, "<PTH>tml.DeviceHistory.Summary.Duration\n<FRM>uint32\n"},
        {30, "<PTH>tml.DeviceSettings.Status\n<QRY>\n"},
        {31, "<PTH>tml.Navigation.PointsOfInterest.Status\n<QRY>\n"},
        {32, "<PTH>tml.DeviceLogBook\n<QRY>\n"},
        {33, "<PTH>tml.TimelinePart\n<QRY>\n"},
        {34, "<PTH>tml.DeviceHistory\n<QRY>\n"},
        {40, "<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserName\n<FRM>utf8\n"},
        {41, "<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserKey\n<FRM>utf8\n"},
        {42, "<PTH>tml.DeviceSettings.Personal.QoveloCredentials\n<QRY>\n"},
        {43, "<PTH>tml+BinaryDataArea.Name\n<FRM>utf8\n"},
        {44, "<PTH>tml.BinaryDataArea.Address\n<FRM>uint32\n"},
        {45, "<PTH>tml.BinaryDataArea.Size\n<FRM>uint32\n"},
        {46, "<PTH>tml.BinaryDataArea.Checksum\n<FRM>utf8\n"},
        {47, "<PTH>tml+WayPoint.Name\n<FRM>utf8\n"},
        {48, "<PTH>tml.WayPoint.Type\n<FRM>uint8\n"},
        {49, "<PTH>tml.WayPoint.SubType\n<FRM>uint8\n"},
        {50, "<PTH>tml.WayPoint.Timestamp\n<FRM>utf8\n"},
        {51, "<PTH>tml.WayPoint.Altitude\n<FRM>int16\n"},
        {52, "<PTH>tml.WayPoint.Flags\n<FRM>uint8\n"},
        {53, "<PTH>tml.WayPoint.TypeIndex\n<FRM>uint8\n"},
        {54, "<PTH>tml.WayPoint.Latitude\n<FRM>int32\n"},
        {55, "<PTH>tml.WayPoint.Longitude\n<FRM>int32\n"},
    };
    // Each chunk is chunk id 0, a one-byte length, then the little-endian u16 id (low byte = id,
    // high byte 0) and the text. A 40-byte text gives 0, 42, id, 0 and the 40 bytes, so a text
    // must stay within 253 bytes.
    for (const auto& [id, text] : entries) {
        SimBytes payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        blob.push_back(0);
        blob.push_back(static_cast<std::uint8_t>(payload.size()));
        blob.insert(blob.end(), payload.begin(), payload.end());
    }
    return blob;
}

// The blob is parsed into a new shared descriptor set on every call, so every parser built from it
// gets its own set.
std::shared_ptr<BTML::TmlDescriptor> zuntDescriptors()
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlParser parser(set);
    const SimBytes blob = zuntDescriptorBlob();
    parser.decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
    return set;
}

// A return of 8 or less is taken as text that did not encode and throws. Otherwise the encoded
// bytes are copied out, so the result does not depend on the parser's buffer, which the next
// encode reuses.
SimBytes encode(BTML::TmlParser& parser, const std::string& text)
{
    if (parser.encode(text, "", 0) <= 8)
        throw std::runtime_error("the simulated Zunt watch's TML does not encode: " + text);
    return SimBytes(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
}

// Values are inserted as given, with no escaping, so a value containing '<' or '&' goes into the
// TML text unchanged.
std::string element(const std::string& name, const std::string& value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}

std::string statusXml(const SimZuntState& state)
{
    return element("DeviceSettings", element("Status", element("IsQvSynced", state.settingsSynced) +
                                                           element("Timestamp", state.settingsTimestamp)));
}

std::string poisStatusXml(const SimZuntState& state)
{
    return element("Navigation", element("PointsOfInterest",
                                         element("Status", element("IsQvSynced", state.poisSynced) +
                                                               element("Timestamp", state.poisTimestamp))));
}

// With `withEntries` false only Count and UnsyncedQvLogCount are produced, which is the answer to
// the UnsyncedQvLogCount query.
std::string logBookSummary(const SimZuntState& state, bool withEntries)
{
    int unsynced = state.unsyncedCount;
    // A negative unsyncedCount is derived: every entry whose isQvSynced is not "true" counts,
    // empty ones included, so "true", "false" and "" give 2.
    if (unsynced < 0) {
        unsynced = 0;
        for (const auto& entry : state.logBook)
            unsynced += entry.isQvSynced != "true";
    }
    std::string summary = element("Count", std::to_string(state.logBook.size())) +
                          element("UnsyncedQvLogCount", std::to_string(unsynced));
    if (withEntries) {
        std::string entries;
        for (const auto& e : state.logBook) {
            std::string body = element("Time", e.time);
            if (!e.isQvSynced.empty())
                body += element("IsQvSynced", e.isQvSynced);
            std::string area;
            const std::pair<const char*, int> fields[] = {{"StartAddress1", e.start1},
                                                          {"EndAddress1", e.end1},
                                                          {"StartAddress2", e.start2},
                                                          {"EndAddress2", e.end2}};
            // A field of -1 is left out, and MemArea only appears when at least one field is left.
            // With start1 0 and end1 4096 and the others -1, MemArea holds just StartAddress1 and
            // EndAddress1.
            for (const auto& [name, value] : fields)
                if (value != -1)
                    area += element(name, std::to_string(value));
            if (!area.empty())
                body += element("MemArea", area);
            entries += element("Entry", body);
        }
        summary += element("Entries", entries);
    }
    return element("DeviceLogBook", element("Summary", summary));
}

// Samples with an empty time carry only Hr; Hr is always written.
std::string timelineXml(const SimZuntState& state)
{
    std::string samples;
    for (const auto& s : state.timeline) {
        std::string body;
        if (!s.time.empty())
            body += element("TimeISO8601", s.time);
        body += element("Hr", std::to_string(s.hr));
        samples += element("Sample", body);
    }
    return element("TimelinePart", element("Samples", samples));
}

std::string tml(const std::string& body)
{
    return "<tml>" + body + "</tml>";
}

// Returns an empty string only when both name and key are empty; otherwise both elements are
// written, even if one of them is empty.
std::string credentialsXml(const SimZuntState& state)
{
    if (state.userName.empty() && state.userKey.empty())
        return {};
    return element("Personal", element("QoveloCredentials", element("UserName", state.userName) +
                                                                element("UserKey", state.userKey)));
}

// The whole list is one tml document; zero areas give "<tml></tml>", which the caller skips.
std::string areasXml(const SimZuntState& state)
{
    std::string list;
    for (const auto& a : state.areas)
        list += element("BinaryDataArea",
                        element("Name", a.name) + element("Address", std::to_string(a.address)) +
                            element("Size", std::to_string(a.size)) + element("Checksum", a.checksum));
    return tml(list);
}

// SubType, TypeIndex, Latitude and Longitude are fixed values written the same for every waypoint;
// only the other fields come from the state.
std::string poisXml(const SimZuntState& state)
{
    std::string list;
    for (const auto& p : state.pois)
        list +=
            element("WayPoint", element("Name", p.name) + element("Type", std::to_string(p.type)) +
                                    element("SubType", "0") + element("Timestamp", p.timestamp) +
                                    element("Altitude", std::to_string(p.altitude)) +
                                    element("Flags", std::to_string(p.flags)) + element("TypeIndex", "0") +
                                    element("Latitude", "600000000") + element("Longitude", "250000000"));
    return tml(list);
}

} // namespace

// Customizations appears only when enabled, and credentials only when credentialsXml returns
// something.
std::string zuntSettingsXml(const SimZuntState& state)
{
    std::string settings = element("Name", state.name) + element("Volume", std::to_string(state.volume));
    if (state.customizations)
        settings += element("Customizations", element("Enabled", "1"));
    settings += credentialsXml(state);
    return tml(element("DeviceSettings", settings));
}

std::string zuntLogBookXml(const SimZuntState& state)
{
    return tml(logBookSummary(state, true));
}

void installZuntWatch(NspSimDevice& device, const SimZuntState& state)
{
    // One parser serves every encode below; encode copies each result out, so reusing it is
    // harmless.
    BTML::TmlParser parser(zuntDescriptors());
    NspSimFiles& files = device.files();
    // The descriptor stream receives the raw blob, which is the same one the parser was built
    // from, so the device describes exactly the paths it answers in.
    files.setStream(SimStream::PathDescriptor, zuntDescriptorBlob());
    files.setStream(SimStream::Settings, encode(parser, zuntSettingsXml(state)));
    const std::pair<std::string, std::string> answers[] = {
        {"<tml.DeviceSettings.Status/>", tml(statusXml(state))},
        {"<tml.DeviceSettings.Status.IsQvSynced/>",
         tml(element("DeviceSettings", element("Status", element("IsQvSynced", state.settingsSynced))))},
        {"<tml.Navigation.PointsOfInterest.Status/>", tml(poisStatusXml(state))},
        {"<tml.Navigation.PointsOfInterest.Status.IsQvSynced/>",
         tml(element("Navigation", element("PointsOfInterest",
                                           element("Status", element("IsQvSynced", state.poisSynced)))))},
        {"<tml.DeviceLogBook/>", zuntLogBookXml(state)},
        {"<tml.DeviceLogBook.Summary.UnsyncedQvLogCount/>", tml(logBookSummary(state, false))},
        {"<tml.TimelinePart/>", tml(timelineXml(state))},
        {"<tml.DeviceHistory/>",
         tml(element("DeviceHistory",
                     element("Summary", element("Distance", std::to_string(state.historyDistance)) +
                                            element("Duration", std::to_string(state.historyDuration)))))},
    };
    // Each query is itself TML text encoded with the same descriptors, so the key matches what a
    // host encodes for that query with the watch's descriptors.
    for (const auto& [query, answer] : answers) {
        const SimBytes queryBytes = encode(parser, query);
        files.setPathAnswer(queryBytes, encode(parser, answer));
    }
    // A watch without credentials answers without the element.
    files.setPathAnswer(encode(parser, "<tml.DeviceSettings.Personal.QoveloCredentials/>"),
                        encode(parser, tml(element("DeviceSettings", credentialsXml(state).empty()
                                                                         ? element("Name", state.name)
                                                                         : credentialsXml(state)))));
    // An empty area or waypoint list sets no stream at all, but the waypoint amount is always set,
    // to 0 when there are none.
    if (!state.areas.empty())
        files.setStream(SimStream::BinaryAreas, encode(parser, areasXml(state)));
    files.setWaypointAmount(static_cast<std::uint16_t>(state.pois.size()));
    if (!state.pois.empty())
        files.setStream(SimStream::Pois, encode(parser, poisXml(state)));
}

std::vector<SimLogBookEntry> parseZuntMoves(const std::string& text)
{
    std::vector<SimLogBookEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        SimLogBookEntry entry;
        // A blank line fails the first read and is skipped. Because that read succeeded otherwise,
        // front() always has a character to test.
        if (!(fields >> entry.time) || entry.time.front() == '#')
            continue;
        std::vector<int> numbers;
        int n = 0;
        if (!(fields >> entry.isQvSynced))
            throw std::invalid_argument("move without SYNCED: " + line);
        // Reading stops at the first token that is not an int. Only a stop at the end of the line
        // leaves eof set, so a stray word, or a number too large for int, throws below.
        while (fields >> n)
            numbers.push_back(n);
        if (!fields.eof() || (numbers.size() != 2 && numbers.size() != 4))
            throw std::invalid_argument("move not 'TIME SYNCED START1 END1 [START2 END2]': " + line);
        // With "t - 0 4096", isQvSynced becomes empty, start1 is 0 and end1 is 4096, and the
        // second pair stays -1.
        if (entry.isQvSynced == "-")
            entry.isQvSynced.clear();
        entry.start1 = numbers[0];
        entry.end1 = numbers[1];
        if (numbers.size() == 4) {
            entry.start2 = numbers[2];
            entry.end2 = numbers[3];
        }
        entries.push_back(entry);
    }
    return entries;
}

SimBytes encodeZuntTml(const std::string& tml)
{
    BTML::TmlParser parser(zuntDescriptors());
    return encode(parser, tml);
}

// Decoding builds its own descriptor set, so it does not depend on any installed watch.
std::string decodeZuntBlob(const SimBytes& blob)
{
    BTML::TmlParser parser(zuntDescriptors());
    std::ostringstream out;
    parser.decodeToTml(blob.data(), static_cast<std::uint32_t>(blob.size()), out);
    // One line: no declaration, no indentation.
    std::string text = out.str();
    // Only a declaration at the very start is removed, up to and including its "?>".
    if (text.rfind("<?xml", 0) == 0)
        text.erase(0, text.find("?>") + 2);
    std::string compact;
    // Only newlines, tabs and carriage returns are dropped; spaces, including any used for
    // indentation, stay in the text.
    for (const char c : text)
        if (c != '\n' && c != '\t' && c != '\r')
            compact += c;
    return compact;
}

} // namespace Sim
