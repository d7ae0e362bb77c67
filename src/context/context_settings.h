// The context settings (thresholds, protections, windows, ledger and entropy limits),
// each read from the store on use with its default and floor, the model-window table
// and the fold-input budget of the summariser.
// Threading: safe from any thread (the store serialises its own access); every reader
// falls back to its default on any failure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::store {
class Store;
}
namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::context {

inline constexpr int64_t DEFAULT_THRESHOLD_TOKENS = 30000;
inline constexpr int64_t DEFAULT_RUN_THRESHOLD_TOKENS = 45000;
inline constexpr int64_t DEFAULT_REASONING_KEEP_LAST = 6;
inline constexpr int64_t DEFAULT_PROTECT_LAST_N = 12;
inline constexpr int64_t DEFAULT_MODEL_WINDOW_TOKENS = 120000;
inline constexpr int64_t MIN_WINDOW_OVERRIDE_TOKENS = 2000;
inline constexpr double FOLD_INPUT_WINDOW_RATIO = 0.4;
inline constexpr int64_t DEFAULT_LEDGER_KEEP_TURNS = 2;
inline constexpr int64_t DEFAULT_LEDGER_START_TOKENS = 24000;
inline constexpr int64_t DEFAULT_ENTROPY_STALE_RESULTS = 8;

struct WindowPrefix {
  std::string_view prefix;
  int64_t tokens;
};
// Tried in order; the first prefix that starts the model id wins.
inline constexpr std::array<WindowPrefix, 20> MODEL_WINDOW_TOKENS_BY_PREFIX = {{
    {"claude-fable-5", 1000000},
    {"claude-opus-5", 1000000},
    {"claude-sonnet-5", 1000000},
    {"claude-haiku-5-5", 1000000},
    {"claude-", 200000},
    {"anthropic.claude-fable-5", 1000000},
    {"anthropic.claude-opus-5", 1000000},
    {"anthropic.claude-sonnet-5", 1000000},
    {"anthropic.claude-haiku-5-5", 1000000},
    {"anthropic.claude-", 200000},
    {"gpt-6-astra", 1000000},
    {"gpt-6.1-terra", 1000000},
    {"gpt-6-luna", 1000000},
    {"gpt-", 400000},
    {"grok-", 256000},
    {"deepseek-", 128000},
    {"z-ai/glm", 128000},
    {"moonshotai/kimi", 128000},
    {"qwen/", 128000},
    {"accounts/fireworks/models/", 128000},
}};

// An integer setting: a value that does not convert gives `fallback`; the floor
// applies after conversion. A null store gives the fallback.
int64_t int_setting(const store::Store* store, std::string_view key, int64_t fallback, int64_t floor);

int64_t threshold_tokens(const store::Store* store);      // context.threshold_tokens
int64_t run_threshold_tokens(const store::Store* store);  // context.run_threshold_tokens
int64_t reasoning_keep_last(const store::Store* store);   // context.reasoning_keep_last
int64_t model_window_tokens(const store::Store* store);   // context.model_window_tokens
int64_t protect_last_n(const store::Store* store);        // context.protect_last_n
int64_t ledger_keep_turns(const store::Store* store);     // context.ledger_keep_turns
int64_t ledger_start_tokens(const store::Store* store);   // context.ledger_start_tokens
int64_t entropy_stale_limit(const store::Store* store);   // context.entropy_stale_results

// The window of a model: the `context.model_windows` overrides (longest key first),
// the built-in prefixes, else the model_window_tokens setting. Never fails.
int64_t resolve_model_window_tokens(const std::optional<std::string>& model, const store::Store* store);

// The fold input's budget in weighted characters: 40 % of the compression model's
// window, in characters. Never fails.
int64_t fold_input_budget_chars(const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                const store::Store* store);

}  // namespace tolva::context
