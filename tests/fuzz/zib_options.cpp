// The command-line parser over arbitrary argument vectors: the input is split at NUL bytes into
// words, which follow the program name. A rejected line must give one "invalid parameters: "
// line and an empty map; an accepted one prints nothing.
#include "zib/Options.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kMaxWords = 64;
    std::vector<std::string> words{"zib"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() <= kMaxWords)
        words.push_back(word);

    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    std::ostringstream out;
    OptionMap map;
    const int status = parse_command_line(static_cast<int>(words.size()), argv.data(), map, out);
    const std::string text = out.str();
    if (status == 0) {
        // Grouped short switches (-qi) give several options per word; never more than the table.
        if (!text.empty() || map.size() > 185)
            std::abort();
    } else if (status != -1 || text.rfind("invalid parameters: ", 0) != 0 || !map.empty()) {
        std::abort();
    }
    return 0;
}
