// Files of a test's folders: write one with its parents, read one back, and every file
// of a tree with its bytes for byte-for-byte comparisons.
// Threading: plain functions on the file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolva::testing {

// Writes `bytes` to `path`, creating its folders.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);
// Each regular file below `dir` (relative name, size, bytes) in name order.
std::string tree_bytes(const std::filesystem::path& dir);
// Names of the entries of `dir` that start with `prefix`, sorted (none when `dir` is
// missing).
std::vector<std::string> entry_names(const std::filesystem::path& dir, const std::string& prefix = "");

}  // namespace tolva::testing
