#include "support/test_data.h"

#include <fstream>
#include <sstream>

namespace tolva::testing {

std::string read_test_data(std::string_view relative) {
  std::ifstream in(std::string(TOLVA_TEST_DATA_DIR) + "/" + std::string(relative), std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

Json load_test_json(std::string_view relative) {
  auto parsed = json_text::parse(read_test_data(relative));
  return parsed ? *parsed : Json();
}

}  // namespace tolva::testing
