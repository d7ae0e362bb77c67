#include "platform/env.h"

#include <sys/prctl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/text.h"

extern char** environ;

namespace tolva::env {
namespace {

// Created once and never destroyed: lookups may run while the process is leaving.
struct Kept {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;  // guarded by mu
};
Kept& kept() {
  static auto* instance = new Kept();
  return *instance;
}

struct Range {
  uintptr_t begin = 0, end = 0;
  bool holds(const char* p, size_t n) const {
    auto at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at + n <= end;
  }
};

// The original environment block (fields 50 and 51 of /proc/self/stat): only strings
// that still live there are overwritten, never one that setenv or putenv placed.
std::optional<Range> original_block() {
  auto stat = fs::read_file("/proc/self/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = text::split(std::string_view(*stat).substr(close + 1));
  // fields[0] is field 3 of the file.
  if (fields.size() < 49) return std::nullopt;
  Range r;
  r.begin = std::strtoull(fields[47].c_str(), nullptr, 10);
  r.end = std::strtoull(fields[48].c_str(), nullptr, 10);
  if (r.begin == 0 || r.end <= r.begin) return std::nullopt;
  return r;
}

}  // namespace

void keep_and_scrub(const std::vector<std::string>& names) {
  const std::optional<Range> block = original_block();
  auto& k = kept();
  std::lock_guard lock(k.mu);
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::vector<char*> entries;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') entries.push_back(*e);
    }
    if (entries.empty()) continue;
    // getenv's answer: the first entry of that name.
    k.values.insert_or_assign(name, std::string(entries.front() + name.size() + 1));
    ::unsetenv(name.c_str());
    for (char* entry : entries) {
      const size_t n = std::strlen(entry);
      if (block && block->holds(entry, n)) std::memset(entry, 0, n);
    }
  }
  // Nobody of this user may read our memory, /proc/<pid>/environ included, or get a
  // core file holding the keys.
  ::prctl(PR_SET_DUMPABLE, 0);
}

std::optional<std::string> get(std::string_view name) {
  {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    if (auto it = k.values.find(name); it != k.values.end()) return it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace tolva::env
