#include "support/test_data.h"

#include <fstream>
#include <sstream>
#include "support/test_paths.h"

namespace tolva::testing {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string read_test_data(std::string_view relative) {
  return read_file_bytes(std::filesystem::path(test_data_dir()) / std::string(relative));
}

Json load_test_json(std::string_view relative) {
  auto parsed = json_text::parse(read_test_data(relative));
  return parsed ? *parsed : Json();
}

}  // namespace tolva::testing
