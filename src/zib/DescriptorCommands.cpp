/*
 * Each device command fetches the device's descriptor block through an NSP descriptor-load task,
 * then saves its bytes, prints the path descriptors the BTML parser finds, or prints each
 * descriptor's group members by id. Each of these commands first waits for a current device and
 * holds it for the whole read. The stylesheet command derives its output name from the input name
 * and inserts an xml-stylesheet line before every line that is exactly "<tml>" after trimming. It
 * then writes that copy as a new file. The encoding command works on local files alone and
 * rewrites its file in place with entity references.
 */
#include "zib/DescriptorCommands.h"

#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"

#include "Device/EndDevice.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Step shared by the three device commands: the device's descriptor data, or nothing (reported).
std::optional<Bytes> readDeviceDescriptors(const char* progress)
{
    // Held for the whole read: the lost callback may clear the current device meanwhile.
    const std::shared_ptr<EndDevice> device = waitForEndDevice(0) ? currentDevice() : nullptr;
    if (!device) {
        if (!quiet)
            std::cout << "No end device." << std::flush;
        return std::nullopt;
    }
    if (!quiet)
        std::cout << progress << std::flush;
    Task::NSP::DescriptorLoad task(device.get());
    const Task::TaskResult r = task.runTask();
    // This failure is printed even in quiet mode, and each caller then returns -1 without touching
    // any file.
    if (r != Task::TASK_RESULT_OK) {
        std::cout << std::endl << "Error: " << Task::DeviceTask::taskResultStr(r) << std::endl;
        return std::nullopt;
    }
    // The bytes are copied because the task is local to this function.
    return Bytes(task.getData(), task.getData() + task.getDataSize());
}

BTML::TmlDescriptor decodeDescriptors(const Bytes& data)
{
    BTML::TmlParser parser;
    parser.decode(data.data(), static_cast<std::uint32_t>(data.size()));
    return parser.getDescriptors();
}

} // namespace

int read_descriptors(const std::string& file)
{
    const auto data = readDeviceDescriptors("Reading TBEM descriptors from device...");
    if (!data)
        return -1;
    if (!quiet)
        std::cout << "Saving descriptors to file " << file << "..." << std::flush;
    std::string error;
    // A write error is printed even in quiet mode; only the progress lines depend on quiet.
    if (!FrontEnd::writeBytes(file, *data, &error)) {
        std::cout << std::endl << "Error: cannot write " << file << ": " << error << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl << "Done." << std::endl;
    return 0;
}

int print_path_descriptors()
{
    const auto data = readDeviceDescriptors("Reading TBEM descriptors from device...");
    if (!data)
        return -1;
    if (!quiet)
        std::cout << "Parsing descriptors..." << std::endl;
    const BTML::TmlDescriptor set = decodeDescriptors(*data);
    // The descriptor lines themselves are printed even in quiet mode, in the order the set returns
    // them.
    for (const std::string& line : set.getRawPathDescriptors())
        std::cout << line << std::endl;
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int print_group_descriptors()
{
    const auto data = readDeviceDescriptors("Reading TBEM descriptors from the device...");
    if (!data)
        return -1;
    if (!quiet)
        std::cout << "Parsing descriptors..." << std::endl << std::endl;
    const BTML::TmlDescriptor set = decodeDescriptors(*data);
    const std::uint16_t total = set.getNumberOfDescriptors();
    std::uint16_t found = 0;
    // Ids 1, 2, ... 65535, then 0; ends once every descriptor of the set has been met.
    for (std::uint32_t step = 1; step <= 0x10000 && found != total; ++step) {
        const auto id = static_cast<std::uint16_t>(step);
        const BTML::PathDescriptor* descriptor = set.getDescriptor(id);
        if (!descriptor)
            continue;
        // The counter rises before the group check, so descriptors without groups also bring the
        // loop to its end. With a total of 3 and ids 1, 2 and 5 present, the loop stops after step
        // 5 instead of running to 65536.
        ++found;
        if (descriptor->mGroupIds.empty())
            continue;
        std::cout << "Group: " << id << std::endl;
        for (std::uint16_t member : descriptor->mGroupIds) {
            const BTML::PathDescriptor* m = set.getDescriptor(member);
            // A member id that names no descriptor shows its id and a mark instead of text.
            std::cout << "    " << (m ? m->mDebugText : std::to_string(member) + " (no descriptor)")
                      << std::endl;
        }
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

std::string styledFileName(const std::string& tmlFile)
{
    std::size_t start = 0;
    // The test is <= so that a name ending in a dot still yields its empty last piece. An empty
    // name gives one empty piece, which fails the check, so the result is empty.
    while (start <= tmlFile.size()) {
        std::size_t dot = tmlFile.find('.', start);
        if (dot == std::string::npos)
            dot = tmlFile.size();
        std::string piece = tmlFile.substr(start, dot - start);
        boost::algorithm::trim(piece);
        boost::algorithm::to_lower(piece);
        // The first piece that reads "tml" after trimming and lowercasing wins. For "a.TML.bak",
        // the piece "TML" starts at 2, so end is 1 and the result is "a_styled.xml"; for "tml.x"
        // it is "_styled.xml".
        if (!piece.empty() && piece == "tml") {
            // The name up to the dot before the piece; a piece at the very start has none.
            const std::size_t end = start == 0 ? 0 : start - 1;
            return tmlFile.substr(0, end) + "_styled.xml";
        }
        start = dot + 1;
    }
    return {};
}

int add_stylesheet_to_tml(std::string tmlFile, std::string styleFile)
{
    if (tmlFile.empty() || styleFile.empty()) {
        if (!quiet)
            std::cout << "Missing stylesheet filename (use --xsl)" << std::endl;
        return -1;
    }
    const std::string styled = styledFileName(tmlFile);
    // A name without a tml piece returns 1, not -1, and the first message line is printed even in
    // quiet mode.
    if (styled.empty()) {
        std::cout << "Invalid input file name: [" << tmlFile << "] should be TML" << std::endl;
        if (!quiet)
            std::cout << "Could not handle " << tmlFile << std::endl;
        return 1;
    }
    std::ifstream in(tmlFile);
    if (!in) {
        std::cout << "Error: cannot read " << tmlFile << std::endl;
        return -1;
    }
    std::ostringstream out;
    std::string line;
    // Every read yields a line, the one that meets the end of the file included (empty when
    // the file ends with a line feed), so the copy carries one extra line end then.
    while (in.good()) {
        std::getline(in, line);
        // Only a line that is exactly "<tml>" after trimming gets the reference line before it. An
        // opening tag with attributes does not, and each matching line gets its own reference
        // line.
        if (boost::algorithm::trim_copy(line) == "<tml>")
            out << "<?xml-stylesheet type=\"text/xsl\" href=\"" << styleFile << "\"?>" << '\n';
        out << line << '\n';
    }
    // The check is bad() and not fail(), because the last getline may set failbit at the end of
    // the file, which is how the loop normally ends.
    if (in.bad()) {
        std::cout << "Error: cannot read " << tmlFile << std::endl;
        return -1;
    }
    std::string error;
    // The whole copy is built in memory first, so a read error leaves no styled file behind.
    if (!FrontEnd::writeText(styled, out.str(), &error)) {
        std::cout << "Error: cannot write " << styled << ": " << error << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Wrote to " << styled << std::endl;
    return 0;
}

int xmlEncode(boost::filesystem::path file)
{
    boost::system::error_code ec;
    // A missing path, a directory or a failed status check returns -1 without any message.
    if (!boost::filesystem::is_regular_file(file, ec))
        return -1;
    static constexpr const char kReserved[] = "'&><\"";
    if (!quiet)
        std::cout << "Encoding file " << FrontEnd::quotedPath(file.string())
                  << " contents for following chars: " << kReserved << std::endl;
    std::ifstream in(file.string());
    std::ostringstream whole;
    if (in)
        whole << in.rdbuf();
    // is_open() catches a file that could not be opened, whose buffer was never copied; bad()
    // catches a failed read.
    if (!in.is_open() || in.bad()) {
        std::cout << "Error: cannot read " << file.string() << std::endl;
        return -1;
    }
    const std::string text = whole.str();
    std::string escaped;
    escaped.reserve(text.size());
    // Each run escapes again. A file holding "<" becomes "&lt;", and a second run turns that into
    // "&amp;lt;".
    for (const char c : text) {
        const char* entity = nullptr;
        switch (c) {
        case '\'':
            entity = "&apos;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        default:
            break;
        }
        if (!entity) {
            escaped += c;
            continue;
        }
        if (!quiet)
            std::cout << "Escaping " << c << std::endl;
        escaped += entity;
    }
    if (!quiet)
        std::cout << "Escaped content is:" << escaped << std::flush;
    std::string error;
    // The escaped text replaces the input file itself.
    if (!FrontEnd::writeText(file.string(), escaped, &error)) {
        std::cout << std::endl << "Error: cannot write " << file.string() << ": " << error << std::endl;
        return -1;
    }
    return 0;
}
