// Mirel settings records as the watch sends them, for the tests and the seed writer: per record
// the u32 LE lengths of the name and value fields, then the two fields, each a text, a zero byte
// and `pad` zero bytes more; a record of two zero lengths ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZuntTest
{

inline void addMirelRecord(std::vector<std::uint8_t>& out, const std::string& name, const std::string& value,
                           std::size_t pad = 1)
{
    const auto field = [pad](const std::string& text) {
        std::vector<std::uint8_t> b(text.begin(), text.end());
        b.resize(b.size() + 1 + pad, 0);
        return b;
    };
    const std::vector<std::uint8_t> n = field(name);
    const std::vector<std::uint8_t> v = field(value);
    for (std::uint32_t len : {static_cast<std::uint32_t>(n.size()), static_cast<std::uint32_t>(v.size())})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), v.begin(), v.end());
}

inline std::vector<std::uint8_t> mirelRecords(const std::vector<std::pair<std::string, std::string>>& list,
                                              bool terminate = true)
{
    std::vector<std::uint8_t> out;
    for (const auto& [name, value] : list)
        addMirelRecord(out, name, value);
    if (terminate)
        out.insert(out.end(), 8, 0);
    return out;
}

} // namespace ZuntTest
