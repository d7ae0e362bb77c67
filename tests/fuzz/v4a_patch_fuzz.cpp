// The V4A patch parser, and each parsed hunk played onto a text that holds its own
// context (so matching runs) and onto a fixed file, as the patch tool would.
#include <string>

#include "fuzz_input.h"
#include "tools/patch/patch_plan.h"
#include "tools/patch/v4a_parser.h"

namespace {

using namespace tolva::tools::patch;

const std::string FILE_TEXT =
    "def greet(name):\n    print('hello', name)\n\n\nclass Box:\n    def __init__(self):\n        self.items = []\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedPatch parsed = parse_v4a(input);
  if (parsed.error) FUZZ_CHECK(parsed.error->size() > 0);
  for (const auto& op : parsed.operations) {
    for (const auto& hunk : op.hunks) {
      std::string own;
      for (const auto& line : hunk.lines) {
        if (line.prefix != '+') own += line.text + "\n";
      }
      (void)apply_hunk(own, hunk);
      (void)apply_hunk(FILE_TEXT, hunk);
    }
  }
  return 0;
}
