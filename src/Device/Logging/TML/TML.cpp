/*
 * Writes device log property trees as XML log files. saveLogs builds one document per raw log from
 * its header, the device block, personal data, apps, samples, R-R data and laps, names it with
 * logFileName and hands it to writeDocument. saveLog either routes a raw log through saveLogs, or
 * completes an existing tml.DeviceLog tree in place and reorders its children by rank.
 * writeDocument scans for ill-formed UTF-8 and disallowed control characters, repairs them on a
 * copy only when found, serializes in the classic locale and replaces the target through an atomic
 * write.
 */
#include "Device/Logging/TML/TML.h"

#include "Common/AtomicFile.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Common/version.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace Logging
{

using boost::property_tree::ptree;

namespace
{

// Order of the first five DeviceLog children; rank maps every other key to 5.
const char* const kNodeOrder[] = {"Header", "Device", "Apps", "Samples", "R-R"};

int rank(const std::string& key)
{
    // Linear search over the five names, with an exact, case-sensitive match.
    for (int i = 0; i < 5; ++i)
        if (key == kNodeOrder[i])
            return i;
    return 5;
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when it is ill-formed.
std::size_t utf8Length(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n;
    // Allowed range of the second byte, narrowed for E0, ED, F0 and F4 to reject overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are not accepted as lead bytes because they only begin overlong forms; F5 and up,
    // and stray continuation bytes, fall through to return 0.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as ill-formed.
    if (i + n > text.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return n;
}

// The text with each ill-formed UTF-8 byte replaced by U+FFFD and the control characters XML
// 1.0 cannot carry (all below 0x20 but tab, line feed and carriage return) left out.
std::string xmlSafeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        const std::size_t n = utf8Length(text, i);
        // Only one byte is consumed on failure: the bytes E2 82 followed by 'A' give U+FFFD for
        // E2, U+FFFD for 82, then 'A'.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Same scan as xmlSafeText, but it stops at the first byte that would change, so text that needs
// nothing is never copied.
bool needsRepair(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return true;
        const std::size_t n = utf8Length(text, i);
        if (n == 0)
            return true;
        i += n;
    }
    return false;
}

// Whether any value of the tree needs repair (iterative: log trees are long but shallow).
bool treeNeedsRepair(const ptree& root)
{
    // Depth-first with an explicit stack, stopping at the first hit; only node data is checked,
    // not keys.
    std::vector<const ptree*> stack{&root};
    while (!stack.empty()) {
        const ptree* node = stack.back();
        stack.pop_back();
        if (needsRepair(node->data()))
            return true;
        for (const auto& child : *node)
            stack.push_back(&child.second);
    }
    return false;
}

void repairTexts(ptree& root)
{
    std::vector<ptree*> stack{&root};
    while (!stack.empty()) {
        ptree* node = stack.back();
        stack.pop_back();
        // Each value is rewritten only when it needs it, and keys are left as they are.
        if (needsRepair(node->data()))
            node->data() = xmlSafeText(node->data());
        for (auto& child : *node)
            stack.push_back(&child.second);
    }
}

void setRootAttributes(ptree& tml)
{
    // Attributes live in the "<xmlattr>" child, which the XML writer emits as attributes; a new
    // one is pushed to the front, ahead of the elements.
    auto found = tml.find("<xmlattr>");
    ptree& attrs = found == tml.not_found() ? tml.push_front(ptree::value_type("<xmlattr>", ptree()))->second
                                            : found->second;
    const std::pair<const char*, std::string> values[] = {
        {"SdkVersion", Vermila::getVersionString()},
        {"Modified", kTmlModified},
        {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
        {"xmlns:xsd", "http://www.w3.org/2001/XMLSchema"},
        {"xmlns", kTmlNamespace},
    };
    // An existing attribute keeps its position and takes the new value, and a missing one is
    // appended, so a fresh node gets them in the listed order.
    for (const auto& [key, value] : values) {
        auto it = attrs.find(key);
        if (it == attrs.not_found())
            attrs.push_back(ptree::value_type(key, ptree(value)));
        else
            it->second.put_value(value);
    }
}

// Writes the document beside the target and renames it into place (mode 0600). Throws on
// failure; the target is then untouched. Texts are repaired on a copy, and only when needed.
void writeDocument(const std::filesystem::path& file, const ptree& document)
{
    DBG_DEBUG("TML::Saving TML file as %s", file.string().c_str());
    // The copy is made only when some value needs repair; otherwise the caller's tree is written
    // directly.
    std::optional<ptree> repaired;
    if (treeNeedsRepair(document)) {
        repaired = document;
        repairTexts(*repaired);
    }
    std::ostringstream out;
    // The classic locale keeps number formatting independent of the process locale.
    out.imbue(std::locale::classic());
    // Indentation is one tab per level, and the declaration states utf-8.
    boost::property_tree::write_xml(
        out, repaired ? *repaired : document,
        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    // A stream failure throws before the target file is touched.
    if (!out)
        throw std::runtime_error("XML writer failed");
    Util::writeFileAtomically(file, out.str(), 0600);
}

// A number text read whole (blanks around it allowed), in the classic locale.
template <class T> std::optional<T> readNumber(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    // Extraction must succeed: "" or "kg" gives nullopt.
    if (in.fail())
        return std::nullopt;
    in >> std::ws;
    // After trailing blanks are skipped nothing may remain: " 72.5 " reads, "72.5kg" does not.
    if (!in.eof())
        return std::nullopt;
    return value;
}

// A float as a stream writes it with precision 9 (general notation, trailing zeros dropped).
std::string floatText(float value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // Nine significant digits are enough to read any float back unchanged; 72.5f is written
    // "72.5".
    out.precision(9);
    out << value;
    return out.str();
}

// The "Personal" element from "settings"; throws std::runtime_error naming the missing or
// unreadable value.
ptree buildPersonal(const ptree& settings)
{
    // A missing node throws naming its path, so buildPersonal never returns a partial element.
    const auto text = [&](const char* path) {
        auto node = settings.get_child_optional(path);
        if (!node)
            throw std::runtime_error(std::string("No such node (") + path + ")");
        return node->data();
    };
    const auto real = [&](const char* path) {
        auto value = readNumber<float>(text(path));
        if (!value)
            throw std::runtime_error(std::string("conversion of data to type \"f\" failed (") + path + ")");
        // Values are parsed and rewritten, so "72.50" comes out as "72.5".
        return floatText(*value);
    };
    ptree personal;
    // Only the birth year is stored, so the date is fixed to the first of January: "1985" gives
    // "1985-01-01".
    personal.put("BirthDay", text("personal.birthyear") + "-01-01");
    const auto gender = readNumber<long>(text("personal.gender"));
    // Gender must be an integer from 0 to 255; 0 maps to Female and any other value to Male.
    if (!gender || *gender < 0 || *gender > 255)
        throw std::runtime_error("conversion of data to type \"h\" failed (personal.gender)");
    personal.put("Gender", *gender == 0 ? "Female" : "Male");
    personal.put("Length", real("personal.height"));
    personal.put("Weight", real("personal.weight"));
    personal.put("RestHR", real("personal.heartrate.rest"));
    personal.put("MaxHR", real("personal.heartrate.max"));
    personal.put("ActivityLevel", real("personal.activitylevel"));
    return personal;
}

} // namespace

bool LogNodeOrder::operator()(const ptree::value_type& a, const ptree::value_type& b) const
{
    // Every key outside the list ranks 5, so such keys compare equal and keep their order under a
    // stable sort.
    return rank(a.first) < rank(b.first);
}

TML::TML() = default;
TML::~TML() = default;

std::string TML::logFileName(const std::string& serial, const std::string& dateTime, unsigned number)
{
    std::string date = dateTime;
    // Colons become underscores: "12:05:07" turns into "12_05_07".
    std::replace(date.begin(), date.end(), ':', '_');
    // ".tml" is appended, never put in place of an extension: start times end in ".000", and
    // cutting there dropped the running number, so logs of one second overwrote each other.
    return Util::safeFileName(serial + "-" + date + "-" + std::to_string(number)) + ".tml";
}

void TML::mergeValueNode(ptree& target, const ptree& source, std::string targetKey, std::string sourceKey)
{
    // An empty sourceKey means the same path in both trees.
    if (sourceKey.empty())
        sourceKey = targetKey;
    // Only the node's own data is copied, not its children.
    if (auto node = source.get_child_optional(sourceKey))
        target.put(targetKey, node->data());
}

ptree TML::compileLogDeviceInfo(const ptree& device, const ptree& log)
{
    // A log without "Device" gives an empty tree, so the merges from it add nothing.
    const ptree logDevice = log.get_child("Device", ptree());
    ptree block;
    mergeValueNode(block, device, "Name", "name");
    mergeValueNode(block, device, "SerialNumber", "serial");
    mergeValueNode(block, device, "Info.SW", "version.software");
    // Order matters here: the log's Info.SW overwrites the device's version.software when both are
    // present.
    mergeValueNode(block, logDevice, "Info.SW", "Info.SW");
    mergeValueNode(block, device, "Info.HW", "version.hardware");
    mergeValueNode(block, device, "Info.BSL", "version.bsl");
    mergeValueNode(block, logDevice, "Info.SWBuildDateTime", "Info.SWBuildDateTime");
    return block;
}

bool TML::saveLogs(const ptree& logs, const boost::filesystem::path& directory)
{
    // No "logs" child means nothing to write, which counts as success.
    auto logList = logs.get_child_optional("logs");
    if (!logList)
        return true;
    const ptree device = logs.get_child("device", ptree());

    std::optional<ptree> personal;
    // Personal data is optional: any missing or unreadable setting drops the whole Personal
    // element for every log, with only a debug message.
    if (auto settings = logs.get_child_optional("settings")) {
        try {
            personal = buildPersonal(*settings);
        } catch (const std::exception& e) {
            DBG_DEBUG("TML::saveLogs: skipping personal info because not available on the device (%s)",
                      e.what());
        }
    }

    bool allWritten = true;
    // number advances only once a name is made. Logs without header, or failing on serial or
    // DateTime, use no number; a log whose write fails does.
    unsigned number = 0;
    for (const auto& child : *logList) {
        const ptree& log = child.second;
        auto header = log.get_child_optional("header");
        if (!header) {
            DBG_ERROR("saveLogs: found invalid log without header, skipping");
            continue;
        }
        try {
            // A missing serial or DateTime throws into the catch below and makes the result false.
            const std::string serial = device.get<std::string>("serial");
            const std::string dateTime = header->get<std::string>("DateTime");

            ptree document;
            ptree& deviceLog = document.put_child("tml.DeviceLog", ptree());
            // The raw header is copied whole; Personal and DateTime are then added to the copy.
            ptree& head = deviceLog.put_child("Header", *header);
            if (personal)
                head.put_child("Personal", *personal);
            deviceLog.put_child("Device", compileLogDeviceInfo(device, log));
            head.put("DateTime", dateTime);
            if (auto apps = log.get_child_optional("Apps"))
                deviceLog.put_child("Apps", *apps);
            if (auto samples = log.get_child_optional("Samples")) {
                // An empty Samples node adds no element, and each child is renamed "Sample"
                // whatever its key.
                if (!samples->empty()) {
                    ptree& list = deviceLog.put_child("Samples", ptree());
                    for (const auto& sample : *samples)
                        list.push_back(ptree::value_type("Sample", sample.second));
                }
            }
            // The IBI node's data becomes the text of R-R.Data.
            if (auto ibi = log.get_child_optional("IBI"))
                deviceLog.put("R-R.Data", ibi->data());
            if (auto laps = log.get_child_optional("Laps")) {
                // Laps also mark the header with ManualLaps set to Yes.
                deviceLog.add_child("Laps", *laps);
                head.put("ManualLaps", "Yes");
            }
            setRootAttributes(document.get_child("tml"));

            const std::string name = logFileName(serial, dateTime, number);
            ++number;
            // The boost directory path is carried over into a std::filesystem path through its
            // string.
            writeDocument(Util::confinedPath(std::filesystem::path(directory.string()), name), document);
        } catch (const std::exception& e) {
            DBG_ERROR("TML::saveLogs: log not written: %s", e.what());
            // A failed log leaves earlier files in place, and the loop goes on with the next log.
            allWritten = false;
        }
    }
    return allWritten;
}

bool TML::saveLog(const std::string& fileName, const ptree& deviceInfo, ptree& log,
                  const boost::filesystem::path& directory)
{
    auto device = deviceInfo.get_child_optional("device");
    // Without "device" nothing is written, and the call reports success.
    if (!device)
        return true;
    auto deviceLog = log.get_child_optional("tml.DeviceLog");
    if (!deviceLog) {
        // A raw log is placed as the only child of "logs" in a copy of deviceInfo and written
        // through saveLogs with number 0.
        ptree logs = deviceInfo;
        logs.put_child("logs.log", log);
        // A log without header is skipped by saveLogs: nothing was written, which callers that
        // delete the source after a conversion must learn.
        return saveLogs(logs, directory) && log.count("header");
    }
    try {
        setRootAttributes(log.get_child("tml"));
        // The existing Device node of DeviceLog supplies Info.SW and SWBuildDateTime before the
        // compiled block replaces it.
        deviceLog->put_child("Device", compileLogDeviceInfo(*device, *deviceLog));
        if (deviceLog->count("Laps") && deviceLog->count("Header"))
            deviceLog->put("Header.ManualLaps", "Yes");
        // Stable order by rank (the tree's own sort does not keep equal children in order).
        ptree ordered(deviceLog->data());
        // Six passes, one per rank from 0 to 5; each moves the children of that rank in their
        // current order, so children Samples, X, Header end as Header, Samples, X.
        for (int r = 0; r <= 5; ++r)
            for (auto& child : *deviceLog)
                if (rank(child.first) == r)
                    ordered.push_back(ptree::value_type(child.first, std::move(child.second)));
        // After the swap, the moved-from children sit in ordered and are discarded with it, while
        // DeviceLog's own data survives through the constructor above.
        deviceLog->swap(ordered);

        // The whole document under the tml root is written, not only DeviceLog.
        writeDocument(Util::confinedPath(std::filesystem::path(directory.string()), fileName), log);
    } catch (const std::exception& e) {
        DBG_ERROR("TML::saveLog: %s not written: %s", fileName.c_str(), e.what());
        return false;
    }
    return true;
}

} // namespace Logging
