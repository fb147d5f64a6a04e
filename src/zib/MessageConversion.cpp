/*
 * Converts between TBEM binary messages and their TML (XML) and JSON text forms, and queries a
 * connected device with a TML path. Each command builds a BTML::TmlParser from descriptors (a
 * descriptor file, or for getTml the device or localFile) and then decodes or encodes with it. The
 * result goes to a file or to standard output: the global outputFile chooses which, while the
 * output argument names the file. quiet silences the progress lines printed through say. Commands
 * return 0 on success and nonzero otherwise: 1 where a conversion or device answer fails to decode
 * or a query matches nothing, and -1 for missing input and most other failures.
 */
#include "zib/MessageConversion.h"

#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"

#include "Common/DebugUtil.h"
#include "Common/XmlRead.h"
#include "Common/version.h"
#include "Device/EndDevice.h"
#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Progress and diagnostic lines go through here so that quiet suppresses them; lines written to
// std::cout directly elsewhere, such as the encoded size, print even when quiet is set.
void say(const std::string& line)
{
    if (!quiet)
        std::cout << line << std::endl;
}

// Escapes the four characters that could end or break a double-quoted attribute value, one
// character at a time, so a<b&c becomes a&lt;b&amp;c; apostrophes stay as they are because
// withTmlNamespaces always quotes values with double quotes.
std::string escapeAttribute(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Step D: the parser with the descriptor file's descriptors. `required` refuses an empty
// name; otherwise the descriptors must come inside the data. Empty on failure (reported).
std::unique_ptr<BTML::TmlParser> loadDescriptorFile(const std::string& name, bool required)
{
    if (name.empty()) {
        if (required) {
            say("No descriptor file..");
            return nullptr;
        }
        say("No descriptors file -> descriptors should in the TBEM file");
        return std::make_unique<BTML::TmlParser>();
    }
    say("Reading Descriptors from file: " + name);
    const Bytes bytes = FrontEnd::readBytes(name);
    // An empty result is treated as a read failure whatever its cause, so a zero-length descriptor
    // file is refused too.
    if (bytes.empty()) {
        say("Failed to read from file..");
        return nullptr;
    }
    auto parser = std::make_unique<BTML::TmlParser>();
    // Any exception from decoding becomes a reported failure and a null parser instead of
    // propagating to the command.
    try {
        parser->decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (...) {
        say("Failed to decode descriptors.");
        return nullptr;
    }
    return parser;
}

// Step T: the TBEM file's bytes; empty when missing or empty (reported).
std::optional<Bytes> readTbemFile(const std::string& name)
{
    if (name.empty()) {
        say("No data file..");
        return std::nullopt;
    }
    say("Reading TBEM data from file: " + name);
    Bytes bytes = FrontEnd::readBytes(name);
    if (bytes.empty()) {
        say("Failed to read from file..");
        return std::nullopt;
    }
    return bytes;
}

// Step W: the parser's encoded message to the output file.
int writeEncoded(const BTML::TmlParser& parser, const std::string& output)
{
    // The size is printed before the output name is checked, so it appears even when nothing is
    // written.
    const std::uint32_t size = parser.getEncodedSize();
    std::cout << "Encoded msg size: " << size << std::endl;
    // Whether to write is decided by the global outputFile, while the bytes go to the file named
    // by the output argument.
    if (outputFile.empty()) {
        say("Missing output filename");
        return -1;
    }
    std::cout << "Writing TBEM data to file " << outputFile << std::endl;
    if (!FrontEnd::writeBytes(output, std::span(parser.getEncodedData(), size))) {
        std::cout << "Error: failed to create output file" << std::endl;
        return -1;
    }
    return 0;
}

// dir/moves.json, k -> dir/moves-k.json
std::string numberedName(const std::string& output, std::size_t k)
{
    const std::filesystem::path p(output);
    // Without an extension the number is simply appended: out with k = 2 gives out-2.
    return (p.parent_path() / (p.stem().string() + "-" + std::to_string(k) + p.extension().string()))
        .string();
}

// The start tag of a top element "tml" with the three namespace declarations (replacing
// declarations of those names already there); other documents unchanged.
std::string withTmlNamespaces(const std::string& xml)
{
    // The loop ends with at on the first '<' not followed by '?' or '!', or npos; a '<' in the
    // last byte also stops it and then fails the "<tml" comparison below.
    std::size_t at = 0;
    // Skip the declaration, processing instructions and comments before the top element.
    while ((at = xml.find('<', at)) != std::string::npos && at + 1 < xml.size() &&
           (xml[at + 1] == '?' || xml[at + 1] == '!'))
        ++at;
    // The name must be exactly tml: "<tmlx" returns the text unchanged, while "<tml>", "<tml/>"
    // and "<tml " pass; a "<tml" that ends the text also passes here but finds no '>' and is
    // returned unchanged just below.
    if (at == std::string::npos || xml.compare(at, 4, "<tml") != 0 ||
        (at + 4 < xml.size() && xml[at + 4] != '>' && xml[at + 4] != '/' &&
         !std::isspace(static_cast<unsigned char>(xml[at + 4]))))
        return xml;
    const std::size_t end = xml.find('>', at);
    if (end == std::string::npos)
        return xml;
    pt::ptree attributes;
    {
        pt::ptree probe;
        // Only the start tag is parsed, as a self-closed element, so its attributes come out
        // decoded without parsing the rest: "<tml a=\"1\"" gets "/>" appended, while "<tml/" only
        // needs ">". A malformed tag makes read_xml throw to the caller.
        std::istringstream in(xml.substr(at, end - at) + (xml[end - 1] == '/' ? ">" : "/>"));
        pt::read_xml(in, probe);
        if (auto a = probe.get_child_optional("tml.<xmlattr>"))
            attributes = *a;
    }
    // put replaces an attribute of the same name in place and appends a new one at the end, so the
    // other attributes keep their order and each declaration appears once.
    attributes.put("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    attributes.put("xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    attributes.put("xmlns", Vermila::kTmlNamespace);
    std::string tag = "<tml";
    for (const auto& [name, value] : attributes) {
        tag += " " + name + "=\"" + escapeAttribute(value.data()) + "\"";
    }
    const bool empty = xml[end - 1] == '/';
    // Everything before the tag and after its '>' is copied unchanged.
    return xml.substr(0, at) + tag + (empty ? "/>" : ">") + xml.substr(end + 1);
}

} // namespace

int getTml(const std::string& query)
{
    if (!waitForEndDevice(0))
        return -1;
    // Held for the whole command: the lost callback may clear the current device meanwhile.
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    say("Reading TBEM descriptors from device...");

    BTML::TmlParser parser;
    Bytes descriptors;
    // A localFile replaces the device's own descriptors; the device is still needed for the path
    // read below.
    if (!localFile.empty()) {
        say("Reading Descriptor from file: " + localFile);
        descriptors = FrontEnd::readBytes(localFile);
        if (descriptors.empty()) {
            say("Failed to read from file..");
            return -1;
        }
    } else {
        Task::NSP::DescriptorLoad task(device.get());
        const Task::TaskResult r = task.runTask();
        if (r != Task::TASK_RESULT_OK) {
            std::cout << std::endl << "Error: " << Task::DeviceTask::taskResultStr(r) << std::endl;
            // The task result is returned as the command's exit code.
            return r;
        }
        // The descriptors are copied out before the task is destroyed at the end of this block.
        descriptors.assign(task.getData(), task.getData() + task.getDataSize());
    }
    try {
        parser.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
    } catch (...) {
        say("Failed to decode descriptors.");
        return -7;
    }

    pt::ptree queryTree;
    try {
        std::istringstream in(query);
        Util::readXml(in, queryTree);
    } catch (...) {
        if (!quiet)
            std::cout << "Invalid xml" << std::flush;
        return 1;
    }

    // Encoding with these descriptors turns the TML query into the binary path sent to the device;
    // an encoded size of 0 or 8 is taken to mean no descriptor matched, and the device is then not
    // asked.
    const std::uint32_t size = parser.encode(queryTree, "", 0);
    if (size == 0 || size == 8) {
        if (!quiet)
            std::cout << "Failed to find matching descriptor:" << query << std::flush;
        return 1;
    }
    std::cout << "Encoded msg size: " << size << std::endl;
    // The raw encoded path is echoed to standard output even when quiet is set.
    std::cout.write(reinterpret_cast<const char*>(parser.getEncodedData()), size);
    std::cout << std::endl;

    Task::NSP::PathGet path(parser.getEncodedData(), size, device.get());
    const Task::TaskResult r = path.runTask();
    if (r != Task::TASK_RESULT_OK) {
        // The path read failing is a failure of the command, not an empty answer.
        std::cout << "Error: " << Task::DeviceTask::taskResultStr(r) << std::endl;
        return -1;
    }
    try {
        // The same parser decodes the answer, so the descriptors that built the path also
        // interpret the reply.
        const pt::ptree answer = parser.decode(path.getData(), path.getDataSize());
        std::cout << Util::dumpTree(answer) << std::endl;
    } catch (...) {
        if (!quiet)
            std::cout << "Failed to decode" << std::flush;
        return 1;
    }
    return 0;
}

int tbem2tml(const std::string& descriptorFile, const std::string& tbemFile, const std::string& output)
{
    say("Converting TBEM to TML ...");
    // Descriptors are optional here since a TBEM file may carry its own.
    auto parser = loadDescriptorFile(descriptorFile, false);
    if (!parser)
        return -1;
    const auto data = readTbemFile(tbemFile);
    if (!data)
        return -1;
    try {
        // The codec's own TML text: mixed content and nil values come out in the form its
        // encoder reads back, so that TBEM -> TML -> TBEM gives the same bytes.
        std::ostringstream text;
        parser->decodeToTml(data->data(), static_cast<std::uint32_t>(data->size()), text);
        const std::string xml = withTmlNamespaces(text.str());
        // A file write error is thrown so that it lands in the catch below and returns 1, like a
        // decode failure.
        if (!outputFile.empty()) {
            say("Writing TML to file: " + output);
            std::string error;
            if (!FrontEnd::writeText(output, xml, &error))
                throw std::runtime_error(error);
        } else {
            std::cout << xml << std::endl;
        }
    } catch (...) {
        say("Failed to decode");
        return 1;
    }
    return 0;
}

int tml2tbem(const std::string& descriptorFile, const std::string& tmlFile, const std::string& output)
{
    say("Converting TML to TBEM ...");
    // Encoding needs descriptors, so an empty descriptor file name fails the command.
    auto parser = loadDescriptorFile(descriptorFile, true);
    if (!parser)
        return -1;
    std::ifstream in(tmlFile);
    if (!in) {
        say("File " + tmlFile + " not found.");
        return -1;
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string xml = whole.str();
    try {
        // Checked as a document first (nesting bound included); the codec then encodes the text
        // itself, which keeps mixed content in place.
        pt::ptree tree;
        std::istringstream check(xml);
        // A document the check refuses returns -1 before anything is encoded; the parsed tree
        // itself is discarded.
        Util::readXml(check, tree, pt::xml_parser::trim_whitespace);
    } catch (const std::exception& e) {
        say("Reading: " + tmlFile + " resulted: " + e.what());
        return -1;
    }
    // The XML text, not the checked tree, is encoded, and writeEncoded then writes whatever the
    // parser holds.
    parser->encode(xml, "", 0);
    return writeEncoded(*parser, output);
}

int tbem2json(const std::string& descriptorFile, const std::string& tbemFile, const std::string& output,
              bool split)
{
    say("Converting TBEM to JSON ...");
    auto parser = loadDescriptorFile(descriptorFile, false);
    if (!parser)
        return -1;
    const auto data = readTbemFile(tbemFile);
    if (!data)
        return -1;
    say("Decoding...");
    const auto* bytes = data->data();
    const auto size = static_cast<std::uint32_t>(data->size());
    bool writeFailed = false;
    try {
        // With split the decoder returns a list of JSON documents: a single document is written to
        // output itself, several go to numbered names such as moves-1.json and moves-2.json, and
        // an empty list writes nothing and returns 0.
        if (split) {
            std::vector<std::string> documents;
            parser->decodeToJson(bytes, size, documents, BTML::TimelineJsonFormatter::Options());
            const std::size_t n = documents.size();
            for (std::size_t k = 1; k <= n; ++k) {
                const std::string& document = documents[k - 1];
                if (outputFile.empty()) {
                    say("JSON output: " + std::to_string(k) + "/" + std::to_string(n));
                    std::cout << document << std::endl << std::endl;
                    continue;
                }
                const std::string name = n > 1 ? numberedName(output, k) : output;
                if (n > 1)
                    say("Writing JSON " + std::to_string(k) + "/" + std::to_string(n) + " to file: " + name);
                else
                    say("Writing JSON to file: " + name);
                // A failed write is remembered but does not stop the remaining documents; the
                // command then returns -1.
                if (!FrontEnd::writeText(name, document)) {
                    say(" ...failed!");
                    writeFailed = true;
                }
            }
        } else {
            std::ostringstream text;
            parser->decodeToJson(bytes, size, text);
            if (outputFile.empty()) {
                std::cout << text.str() << std::endl;
            } else {
                say("Writing JSON to file: " + output);
                if (!FrontEnd::writeText(output, text.str())) {
                    say(" ...failed!");
                    writeFailed = true;
                }
            }
        }
    } catch (...) {
        say("Failed to decode");
        return 1;
    }
    return writeFailed ? -1 : 0;
}

int json2tbem(const std::string& descriptorFile, const std::string& jsonFile, const std::string& output)
{
    say("Converting JSON to TBEM ...");
    auto parser = loadDescriptorFile(descriptorFile, true);
    if (!parser)
        return -1;
    std::ifstream in(jsonFile);
    if (!in) {
        say("File " + jsonFile + " not found.");
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Unlike tml2tbem, the JSON text is handed to the encoder without a separate parse check.
    parser->encodeJson(text.str(), 0);
    return writeEncoded(*parser, output);
}
