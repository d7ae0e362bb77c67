/*
 * Turns the prohibitions in a prompt into an ExecutionScope with the help of an auxiliary model.
 * inferred_turn_scope checks the setting and the client's availability, then infer_scope looks for
 * a cue by regular expression before spending a call. The reply passes through extract_json and
 * parse_scope_rules, which drops unusable entries, so a reply may well end in an empty, inactive
 * scope.
 */
#include "guards/scope_inference.h"

#include <exception>
#include <functional>

#include "guards/extract_json.h"
#include "platform/text.h"
#include "providers/auxiliary.h"

namespace tolva::guards {

// The field names and action words asked for here are those parse_scope_rules reads; change both
// together.
const std::string_view SCOPE_EXTRACTION_SYSTEM =
    "You translate explicit file-modification prohibitions from a task\n"
    "prompt into path globs. Only translate prohibitions the prompt actually states. Never\n"
    "add prohibitions the prompt does not state \xE2\x80\x94 if the prompt names nothing, return no\n"
    "rules. Distinguish modifying existing files from creating new ones: \"do not modify the\n"
    "tests\" forbids editing existing test files (action \"modify\"); \"do not add tests\" forbids\n"
    "new ones (action \"create\"); \"do not touch the tests\" forbids both (action \"any\").\n"
    "Use the repository's visible conventions when the prompt shows them to pick glob shapes\n"
    "such as test/**, **/*_test.go, **/*.spec.tsx. For each rule, copy the exact prompt\n"
    "sentence it came from into \"source\" verbatim.\n"
    "Return one JSON object: {\"rules\": [{\"glob\": \"...\", \"action\": \"modify|create|any\",\n"
    "\"source\": \"...\"}]}. When translation is ambiguous, prefer returning fewer rules: a\n"
    "missed rule is caught later; a wrong rule blocks correct work.";

ExecutionScope infer_scope(const std::shared_ptr<providers::AuxiliaryClient>& auxiliary, std::string_view prompt,
                           const std::optional<std::string>& openai_key) {
  if (!auxiliary || !has_prohibition_cue(prompt)) return {};
  try {
    providers::AuxCall call;
    call.task = std::string(SCOPE_EXTRACTION_TASK);
    call.system = std::string(SCOPE_EXTRACTION_SYSTEM);
    // The cue test reads the whole prompt, but the model gets no more than SCOPE_PROMPT_CAP of it.
    call.user = text::cp_cut(prompt, SCOPE_PROMPT_CAP);
    call.api_key = openai_key;
    call.max_tokens = SCOPE_REPLY_MAX_TOKENS;
    std::function<std::optional<Json>(const std::string&)> parse = [](const std::string& reply) {
      return extract_json(reply);
    };
    return ExecutionScope(parse_scope_rules(auxiliary->call<Json>(call, parse)));
  } catch (...) {
    // A stop, a failed call or a reply that never parsed: the turn runs unguarded.
    return {};
  }
}

ExecutionScope inferred_turn_scope(bool enabled, const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                   std::string_view prompt, const std::optional<std::string>& openai_key) {
  // The order matters: a disabled guard never queries the client, and a null client is never
  // dereferenced.
  if (!enabled || !auxiliary || !auxiliary->available(openai_key)) return {};
  return infer_scope(auxiliary, prompt, openai_key);
}

}  // namespace tolva::guards
