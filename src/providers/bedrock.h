// The Bedrock provider: the Anthropic provider pointed at the Messages endpoint of an
// AWS Bedrock region ({TOLVA_BEDROCK_BASE_URL or the region's runtime host}/anthropic/
// v1/messages), with a Bedrock API key and "anthropic."-prefixed model ids sent as
// given. Threading: as AnthropicProvider; the region is settled at construction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/anthropic_provider.h"
#include "providers/env.h"

namespace tolva::providers {

// The region a provider uses: `region` (trimmed, non-empty), else the ambient Bedrock
// region of the latest resolution, else AWS_REGION (trimmed, non-empty, read through
// `env`), else "us-east-1".
std::string resolve_bedrock_provider_region(const std::optional<std::string>& region,
                                            const EnvLookup& env = process_env());

// The region's Messages endpoint, TOLVA_BEDROCK_BASE_URL read through `env`. Throws
// std::invalid_argument for a region that is not a host-name label (lower-case
// letters, digits, hyphens).
std::string bedrock_messages_url(std::string_view region, const EnvLookup& env = process_env());

class BedrockProvider : public AnthropicProvider {
 public:
  // Errors are "Anthropic ..." texts as for AnthropicProvider; a missing key names
  // AWS_BEARER_TOKEN_BEDROCK. The key goes in x-api-key and, as the Bedrock API keys
  // expect it, as "Authorization: Bearer". An unusable region fails the first call
  // with ProviderConfigurationError. Variables are read through `env`, here.
  explicit BedrockProvider(std::optional<std::string> api_key = std::nullopt,
                           std::optional<std::string> region = std::nullopt,
                           std::optional<std::string> effort = std::nullopt, const EnvLookup& env = process_env());

  const std::string& region() const { return region_; }

 private:
  struct ResolvedRegion {
    std::string name;
  };
  BedrockProvider(ResolvedRegion region, std::optional<std::string> api_key, std::optional<std::string> effort,
                  const EnvLookup& env);
  static Endpoint endpoint_for(const std::string& region, const EnvLookup& env);

  std::string region_;
};

}  // namespace tolva::providers
