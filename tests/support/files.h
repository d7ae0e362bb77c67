// File helpers for tests: write a file (creating its folders) and read one whole.
// Plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tolva::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tolva::testing
