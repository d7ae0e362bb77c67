// What the client answers to the backend's own requests: the questions shown for a
// tool approval or a clarification, reading the typed answer, and the refusals of
// requests a terminal cannot serve (opening a file, driving a browser). Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/json_text.h"

namespace tolva::chat {

// The lines shown before asking for an approval (tool, summary, a clipped detail).
std::string permission_question(const Json& params);
inline constexpr const char* PERMISSION_CHOICES = "Allow? [y] once  [a] always for this session  [n] deny: ";
// The answer for a typed choice: y/yes/once, a/always/s/session (the tool is not asked
// about again in this session), n/no/deny; an empty line or Enter denies. nullopt asks
// again.
std::optional<Json> permission_answer(const std::string& typed);
// The answer when nobody can be asked (no terminal, or the user stopped the turn).
Json permission_refusal(const std::string& reason);

// The question and its numbered options.
std::string clarify_question(const Json& params);
inline constexpr const char* CLARIFY_CHOICES = "Answer (a number, your own text, or empty to skip): ";
// A number picks that option; other text is the answer; an empty line cancels.
Json clarify_answer(const std::string& typed, const Json& params);
Json clarify_cancelled();

// The result for a request the terminal cannot serve, or nullopt for an unknown
// method (answered as an error).
std::optional<Json> unserved_request_answer(const std::string& method, const Json& params);

}  // namespace tolva::chat
