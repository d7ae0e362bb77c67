// The scope guard's rules: file prohibitions from the user's prompt as a turn-wide
// deny list of workspace-relative globs, the write check that the file tools ask
// before each write, and the evaluation criteria built from the rules. A scope is
// active when it has at least one rule; an empty scope changes nothing.
//
// Threading: a ScopeRule and an ExecutionScope never change after construction and
// may be read from any thread. The compiled-glob cache is shared and locked. The
// Agora state a scope may carry is mutable and guards itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "platform/regex.h"
#include "tools/write_scope.h"

namespace tolva::tools {
struct ToolContext;
}

namespace tolva::guards {

inline constexpr size_t MAX_RULES = 16;
inline constexpr size_t MAX_GLOB_LEN = 200;
inline constexpr size_t MAX_SOURCE_LEN = 300;
inline constexpr std::string_view VALID_ACTIONS[] = {"any", "create", "modify"};
inline constexpr size_t GLOB_CACHE_SIZE = 256;
// The harness scratch folder: never judged, never swept.
inline constexpr std::string_view HARNESS_PREFIX = ".tolva/";

struct ScopeRule {
  std::string glob;    // workspace-relative POSIX glob
  std::string action;  // "modify", "create" or "any"
  std::string source;  // the prompt sentence the rule came from
  bool operator==(const ScopeRule&) const = default;
};

// What an Agora turn's state tells the guard; the Agora layer implements it. Must be
// safe to call from any thread.
class AgoraScopeState {
 public:
  struct WriteDecision {
    bool allowed = false;
    std::optional<std::string> path;    // the real path the write would go to
    std::optional<std::string> reason;  // refusal text, when refused
  };
  virtual ~AgoraScopeState() = default;
  // The decision for writing `path` (relative paths join `workspace`), recording nothing.
  virtual WriteDecision write_decision(const std::string& path, const std::string& workspace) const = 0;
  // This member's file-name prefix and the prefixes of the whole group (its own too).
  virtual std::string prefix() const = 0;
  virtual std::vector<std::string> group_prefixes() const = 0;
  // Whether this turn itself created the file at this real path.
  virtual bool was_created(const std::string& real_path) const = 0;
};

// The turn's scope; the file tools reach it through the tool context as their
// WriteScope.
class ExecutionScope : public tools::WriteScope {
 public:
  ExecutionScope() = default;
  explicit ExecutionScope(std::vector<ScopeRule> rules, std::shared_ptr<AgoraScopeState> agora = nullptr)
      : rules_(std::move(rules)), agora_(std::move(agora)) {}

  const std::vector<ScopeRule>& rules() const { return rules_; }
  const std::shared_ptr<AgoraScopeState>& agora() const { return agora_; }
  bool active() const { return !rules_.empty(); }

  // The first rule forbidding a write of `rel_path` (workspace-relative, '/'),
  // judged as modifying when `exists`, else as creating; nullptr when none does.
  const ScopeRule* matching_rule(const std::string& rel_path, bool exists) const;
  // The refusal the model reads for writing `resolved_path` into `workspace`, or
  // nullopt when the write is allowed (anything that cannot be resolved is allowed).
  std::optional<std::string> write_refusal(const std::string& resolved_path,
                                           const std::optional<std::string>& workspace) const;
  // The same for a tool running in `context` (its effective workspace); nothing when
  // the scope has no rules.
  std::optional<std::string> write_refusal(const std::string& path, const tools::ToolContext& context) const override;

  // The Agora state takes no part in equality.
  bool operator==(const ExecutionScope& other) const { return rules_ == other.rules_; }

 private:
  std::vector<ScopeRule> rules_;
  std::shared_ptr<AgoraScopeState> agora_;
};

// Whether the prompt states a prohibition at all; without one no extraction is made.
bool has_prohibition_cue(std::string_view prompt);

// The rules of an extraction reply object (its `rules` array): at most MAX_RULES,
// invalid entries skipped, actions normalised.
std::vector<ScopeRule> parse_scope_rules(const Json& reply);

// The compiled glob, anchored at both ends and memoised (GLOB_CACHE_SIZE entries, least
// recently used evicted); nullopt for a glob that yields no valid pattern.
std::optional<regex::Regex> glob_to_regex(const std::string& glob);
// Whether `rel_path` matches the glob as a whole, case-sensitively.
bool glob_matches(const std::string& glob, const std::string& rel_path);

// One evaluation criterion per rule.
std::vector<std::string> scope_criteria(const ExecutionScope& scope);

// True when the file name of `rel_path` ends in ".md" (any case) and starts with one
// of `prefixes`; backslashes count as separators.
bool is_prefixed_md(std::string_view rel_path, const std::vector<std::string>& prefixes);

}  // namespace tolva::guards
