// The model catalogue that routes a model name to a vendor, and the readers of the
// vendor table (vendors.h) that callers use: support, labels, key variables and the
// reasoning efforts per vendor. Constants and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/vendors.h"

namespace tolva::providers {

inline constexpr std::string_view DEFAULT_PROVIDER = OPENAI;
inline constexpr std::string_view DEFAULT_MODEL = DEFAULT_OPENAI_MODEL;
inline constexpr std::string_view DEFAULT_BEDROCK_REGION = "us-east-1";

// The composer's entry for running a turn on the linked grok CLI, and the model it
// stands for.
inline constexpr std::string_view GROK_SDK_MODEL_ID = "grok-sdk";
inline constexpr std::string_view DEFAULT_XAI_SDK_MODEL = "grok-4.7";

// True for one of SUPPORTED_PROVIDERS, compared exactly.
bool is_supported_provider(std::string_view vendor);

// "OpenAI", "Anthropic", "xAI", ...; nullopt for an unknown vendor.
std::optional<std::string_view> provider_label(std::string_view vendor);
// The label, or the vendor name itself when it has none.
std::string provider_label_or_name(std::string_view vendor);

// The environment variable holding the vendor's key ("OPENAI_API_KEY", ...).
std::optional<std::string_view> provider_api_key_env(std::string_view vendor);

// The vendor of a call: an explicit supported provider (trimmed, any case) wins;
// otherwise the trimmed model is matched against the catalogue; anything unmatched,
// an empty model included, is OpenAI. `local` is reached only by name.
std::string infer_provider_for_model(const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider = std::nullopt);

// Effort of Flash Mode turns: nullopt for vendors that take none, "low" for xAI,
// Bedrock and Anthropic, "none" for OpenAI (and any unknown vendor).
std::optional<std::string> low_effort_for_model(std::string_view vendor);
// Effort of the inline-title call: nullopt where low_effort_for_model is, else "low".
std::optional<std::string> title_effort_for_model(std::string_view vendor);

}  // namespace tolva::providers
