// Fixture files under tests/data, read by the tests that compare against them, and
// any file read whole.
// Threading: plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::testing {

// The bytes of tests/data/{relative}; empty when the file cannot be read.
std::string read_test_data(std::string_view relative);
// The bytes of any file; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);
// The file parsed as JSON; a null value when it is missing or not JSON.
Json load_test_json(std::string_view relative);

}  // namespace tolva::testing
