// Small console and file helpers shared by the front end's command routines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace FrontEnd
{

// The whole file as bytes; empty when it cannot be opened or read.
std::vector<std::uint8_t> readBytes(const std::string& path);

// Writes through a temporary file beside `path` and a rename. False (and the reason in
// `error`) when the file cannot be written; an older file of that name stays then.
bool writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                std::string* error = nullptr);
bool writeText(const std::filesystem::path& path, std::string_view text, std::string* error = nullptr);

// A path as Boost prints it: in double quotes, a double quote or '&' inside preceded by '&'.
std::string quotedPath(const std::string& path);

} // namespace FrontEnd
