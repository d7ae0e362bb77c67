// Ask Mode: a turn that answers only and never changes the workspace. Three layers
// make it read-only: the router call that refuses, before any work, a request that
// needs edits; a tool set without any writing tool; and a scope that denies every
// workspace write to whatever slips through. Also the read-only restrictions of the
// external agents and of delegates, for the modules that apply them.
// Threading: constants and pure functions; the router call is safe from any thread
// (the auxiliary client is).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guards/scope.h"
#include "tools/tool_registry.h"

namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::guards {

inline constexpr std::array<std::string_view, 15> ASK_ALLOWED_TOOLS = {
    "todo",          "clarify",        "read_file",      "list_files",       "search_files",
    "skill_view",    "skills_list",    "web_search",     "web_extract",      "delegate_task",
    "chapter_recall", "session_search", "vision_analyze", "transcribe_audio", "recall_tool_result"};
inline constexpr std::string_view ASK_ROUTER_TASK = "ask_mode_router";
inline constexpr size_t ASK_ROUTER_MESSAGE_CHARS = 16000;
inline constexpr int64_t ASK_ROUTER_MAX_TOKENS = 16;
// The query follows the prompt's last line directly.
inline constexpr std::string_view ASK_ROUTER_PROMPT =
    "Does fulfilling the following user query require creating, editing, deleting, moving, or otherwise modifying "
    "any file or folder (code, documents, configuration, or any other workspace content)? Judge the user's INTENT, "
    "not whether the result could be pasted into chat instead: asking to refine, rewrite, refactor, condense, clean "
    "up, fix, update, rename, or reorganize an existing file or folder is Yes, even when the changed content could "
    "be shown as text. Questions, explanations, reviews, comparisons, and research are No. ONLY ANSWER \"Yes\" or "
    "\"No\". No additional text apart from that.\n"
    "\n"
    "User query:\n";

inline constexpr std::string_view ASK_REFUSAL_TEXT =
    "I am currently in Ask Mode, so this turn can only answer questions \xe2\x80\x94 it cannot create or edit files. "
    "If you want me to make these changes, turn off Ask in the composer and send the request again.";

inline constexpr std::string_view ASK_SCOPE_SOURCE =
    "Ask Mode is active: answer only \xe2\x80\x94 do not create or modify any files";

inline constexpr std::string_view ASK_MODE_PROMPT =
    "Ask Mode is active for this turn: you are in a strictly read-only, answer-only mode. Read files, search, and "
    "research as much as needed, then answer in chat. Do not create, edit, delete, or move any files or folders, "
    "and do not run anything that modifies state. If the answer would normally involve making changes, describe "
    "the changes in your answer instead of performing them.";

// The `claude` CLI's tools in Ask Mode, and the lower-case names it may use there.
inline constexpr std::string_view CLAUDE_ASK_TOOLS = "Read,Glob,Grep,WebSearch,WebFetch,TodoWrite";
inline constexpr std::array<std::string_view, 6> CLAUDE_ASK_PERMITTED_TOOL_NAMES = {
    "glob", "grep", "read", "webfetch", "todowrite", "websearch"};
// ACP tool-call kinds and lower-case tool names the read-only permission gate refuses.
inline constexpr std::array<std::string_view, 4> ACP_ASK_DENIED_KINDS = {"edit", "move", "delete", "execute"};
inline constexpr std::array<std::string_view, 6> ACP_ASK_DENIED_TOOL_NAMES = {
    "bash", "edit", "write", "apply_patch", "create_file", "run_terminal_command"};

// One rule denying every kind of write to every workspace path (the harness scratch
// folder stays exempt, as for any scope).
ExecutionScope ask_scope();

// "[" + ASK_MODE_PROMPT + "]", a blank line, then the message.
std::string wrap_ask_message(std::string_view message);

// The router's answer in a reply: true for exactly "Yes", false for exactly "No"
// (surrounding white space ignored), nullopt for anything else.
std::optional<bool> parse_ask_router_reply(std::string_view reply);

// Whether fulfilling the message needs edits: one auxiliary call on ASK_ROUTER_TASK,
// re-asked while the reply does not parse. Throws providers::AuxiliaryInterrupted on a
// stop and the client's error (AuxiliaryParseError among them) on any other failure.
bool ask_router_requires_edit(const providers::AuxiliaryClient& auxiliary, std::string_view message,
                              const std::optional<std::string>& api_key, std::function<bool()> interrupt_check);

// The workspace registry reduced to ASK_ALLOWED_TOOLS, plus scratch_note.
tools::ToolRegistry create_ask_registry();

}  // namespace tolva::guards
