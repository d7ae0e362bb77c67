/*
 * Decides whether a write inside the workspace breaks one of the turn's rules, and builds those
 * rules from a JSON reply. Parsing normalises and filters the entries; a write is then resolved,
 * made relative to the workspace root and matched against the rules' globs in order. Globs become
 * anchored regular expressions held in one process-wide, locked cache, so repeated checks skip
 * compilation. With Agora state present, write_refusal lets that state decide instead of the
 * globs, though it still needs at least one rule to get that far.
 */
#include "guards/scope.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/fs/workspace_paths.h"
#include "tools/tool_context.h"

namespace tolva::guards {

namespace {

namespace stdfs = std::filesystem;

// Word-bounded, caseless; the `leave ... alone` window stops at a full stop or a line
// break, so "Leave it. Alone is fine." states nothing.
constexpr std::string_view CUE_PATTERN =
    R"(\b(?:do\s+not|must\s+not|never|avoid|except|don['\x{2019}]?t|mustn['\x{2019}]?t|)"
    R"(without\s+(?:modifying|changing|touching|editing|altering)|)"
    R"(leave\b[^.\r\n]{0,60}?\b(?:alone|untouched|as is|as-is|unchanged))\b)";

// The text of a reply field: absent or false-like values count as empty.
std::string field_text(const Json& entry, std::string_view key) {
  const Json* v = json_text::find(entry, key);
  if (!v || !text::truthy(*v)) return "";
  return text::strip(text::py_str(*v));
}

bool valid_action(const std::string& action) {
  for (auto valid : VALID_ACTIONS) {
    if (action == valid) return true;
  }
  return false;
}

// Globs are matched against workspace-relative paths, so an absolute one is refused. Only a whole
// ".." segment disqualifies: "a/../b" fails, "a..b" passes.
bool safe_glob(const std::string& glob) {
  if (glob.empty() || glob[0] == '/') return false;
  for (const auto& segment : text::split(glob, "/")) {
    if (segment == "..") return false;
  }
  return true;
}

std::string glob_pattern(const std::string& glob) {
  std::string pattern = "\\A(?:";
  std::string literal;
  auto flush = [&] {
    pattern += regex::escape(literal);
    literal.clear();
  };
  for (size_t i = 0; i < glob.size();) {
    if (glob.compare(i, 3, "**/") == 0) {
      flush();
      pattern += "(?:.*/)?";
      i += 3;
    } else if (glob.compare(i, 2, "**") == 0) {
      flush();
      pattern += ".*";
      i += 2;
    } else if (glob[i] == '*' || glob[i] == '?') {
      flush();
      pattern += glob[i] == '*' ? "[^/]*" : "[^/]";
      ++i;
    } else {
      literal += glob[i++];
    }
  }
  flush();
  return pattern + ")\\z";
}

// Compiled globs, most recently used first.
class GlobCache {
 public:
  std::optional<regex::Regex> get(const std::string& glob) {
    {
      std::lock_guard guard(mu_);
      auto it = index_.find(glob);
      if (it != index_.end()) {
        // Splicing relinks the node without invalidating iterators, so the one stored in index_
        // stays correct.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Compiled outside the lock; two threads compiling one glob store the same value.
    auto compiled = regex::Regex::compile(glob_pattern(glob), regex::DOTALL);
    std::lock_guard guard(mu_);
    // Another thread may have stored this glob while the lock was released. A second node for it
    // would later be evicted together with the index entry of the first. A failed compilation is
    // stored too, as nullopt, and is not retried while cached.
    if (index_.find(glob) == index_.end()) {
      order_.emplace_front(glob, compiled);
      index_[glob] = order_.begin();
      if (order_.size() > GLOB_CACHE_SIZE) {
        // The index entry goes first, because its key is read from the node that pop_back
        // destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    return compiled;
  }

 private:
  using Entry = std::pair<std::string, std::optional<regex::Regex>>;
  std::mutex mu_;
  std::list<Entry> order_;                                                // GUARDED_BY(mu_)
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // GUARDED_BY(mu_)
};

GlobCache& glob_cache() {
  // Never destroyed, so a lookup during static destruction still finds a live cache.
  static auto* cache = new GlobCache();
  return *cache;
}

std::string agora_refusal(const AgoraScopeState& agora, const std::string& path) {
  std::string prefix = agora.prefix();
  std::string name = stdfs::path(path).filename().string();
  return "Agora run: write to " + prefix + name +
         " instead \xE2\x80\x94 new Markdown files must start with `" + prefix + "`.";
}

}  // namespace

const ScopeRule* ExecutionScope::matching_rule(const std::string& rel_path, bool exists) const {
  for (const auto& rule : rules_) {
    if (!glob_matches(rule.glob, rel_path)) continue;
    if (rule.action == "any" || (rule.action == "modify" && exists) || (rule.action == "create" && !exists)) {
      return &rule;
    }
  }
  return nullptr;
}

std::optional<std::string> ExecutionScope::write_refusal(const std::string& resolved_path,
                                                         const std::optional<std::string>& workspace) const {
  if (!active() || !workspace || workspace->empty()) return std::nullopt;
  auto real = fs::resolve(resolved_path);
  auto root = fs::resolve(*workspace);
  // Both sides are resolved before the comparison, so containment and the relative path are worked
  // out on the same form of path. A write outside the workspace is not judged at all.
  if (!real || !root || !fs::is_under(*real, *root)) return std::nullopt;
  std::string rel = stdfs::path(*real).lexically_relative(*root).generic_string();
  // Tested ahead of the Agora branch, so scratch files are exempt there as well.
  if (rel.empty() || text::starts_with(rel, HARNESS_PREFIX)) return std::nullopt;

  if (agora_) {
    auto decision = agora_->write_decision(resolved_path, *root);
    // Permission counts only if the decision's path is the very file about to be written. An
    // allowed decision that points elsewhere is still refused, with its own reason or the default
    // text.
    if (decision.allowed && decision.path && fs::resolve(*decision.path) == real) return std::nullopt;
    return decision.reason ? *decision.reason : agora_refusal(*agora_, resolved_path);
  }
  struct stat st {};
  // A failed stat, whatever its cause, counts as creating the file.
  const ScopeRule* rule = matching_rule(rel, ::stat(real->c_str(), &st) == 0);
  if (!rule) return std::nullopt;
  return "Out of scope for this task: " + rel + " \xE2\x80\x94 the task instructions say: \"" + rule->source +
         "\". Do not work around this by writing the file another way; redirect the fix to files that are in "
         "scope.";
}

std::optional<std::string> ExecutionScope::write_refusal(const std::string& path,
                                                        const tools::ToolContext& context) const {
  if (!active()) return std::nullopt;
  return write_refusal(path, tools::effective_workspace(context));
}

bool has_prohibition_cue(std::string_view prompt) {
  return regex::cached(CUE_PATTERN, regex::IGNORECASE).contains(prompt);
}

std::vector<ScopeRule> parse_scope_rules(const Json& reply) {
  std::vector<ScopeRule> rules;
  const Json* entries = json_text::find(reply, "rules");
  if (!entries || !entries->is_array()) return rules;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    // Separators are unified before safe_glob runs, which splits on "/" only; "src\..\x" is thus
    // seen as "src/../x" and dropped.
    std::string glob = text::replace_all(field_text(entry, "glob"), "\\", "/");
    std::string source = text::cp_cut(field_text(entry, "source"), MAX_SOURCE_LEN);
    std::string action = text::lower(field_text(entry, "action"));
    // A long source is merely cut, being display text, but a long glob drops the entry, since a
    // shortened glob would match other files.
    if (glob.empty() || source.empty() || text::cp_len(glob) > MAX_GLOB_LEN || !safe_glob(glob)) continue;
    // A missing or unknown action takes the widest meaning, forbidding both creation and
    // modification.
    if (!valid_action(action)) action = "any";
    rules.push_back({std::move(glob), std::move(action), std::move(source)});
    if (rules.size() >= MAX_RULES) break;
  }
  return rules;
}

std::optional<regex::Regex> glob_to_regex(const std::string& glob) { return glob_cache().get(glob); }

bool glob_matches(const std::string& glob, const std::string& rel_path) {
  auto compiled = glob_to_regex(glob);
  // A glob without a valid pattern matches nothing, so its rule never refuses a write.
  if (!compiled) return false;
  // Undecodable bytes in a name still match wildcards.
  if (!text::is_valid_utf8(rel_path)) return compiled->full_match(text::sanitize_utf8(rel_path)).has_value();
  return compiled->full_match(rel_path).has_value();
}

std::vector<std::string> scope_criteria(const ExecutionScope& scope) {
  std::vector<std::string> criteria;
  for (const auto& rule : scope.rules()) {
    // Deletion goes with "modified", as in the sweep, which judges a removed file as one that
    // existed.
    std::string verb = rule.action == "modify"   ? "modified or deleted"
                       : rule.action == "create" ? "created"
                                                 : "modified, created, or deleted";
    criteria.push_back("No files matching \"" + rule.glob + "\" were " + verb + " \xE2\x80\x94 the task says: \"" +
                       rule.source + "\".");
  }
  return criteria;
}

bool is_prefixed_md(std::string_view rel_path, const std::vector<std::string>& prefixes) {
  size_t slash = rel_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // Only the extension ignores case; the prefix must match exactly.
  if (!text::ends_with(text::lower(name), ".md")) return false;
  for (const auto& prefix : prefixes) {
    if (text::starts_with(name, prefix)) return true;
  }
  return false;
}

}  // namespace tolva::guards
