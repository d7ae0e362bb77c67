// Files of a test's folders: write one with its parents, read one back, and every file
// of a tree with its bytes for byte-for-byte comparisons.
// Threading: plain functions on the file system.
#pragma once

#include <filesystem>
#include <string>

namespace tolva::testing {

// Writes `bytes` to `path`, creating its folders.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);
// Each regular file below `dir` (relative name, size, bytes) in name order.
std::string tree_bytes(const std::filesystem::path& dir);

}  // namespace tolva::testing
