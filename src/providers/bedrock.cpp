#include "providers/bedrock.h"

#include <stdexcept>

#include "platform/base_url.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/catalogue.h"

namespace tolva::providers {
namespace {

std::optional<std::string> non_blank(std::string_view value) {
  std::string out = text::strip(value);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string resolve_bedrock_provider_region(const std::optional<std::string>& region, const EnvLookup& env) {
  if (region) {
    if (std::optional<std::string> given = non_blank(*region)) return *given;
  }
  if (std::optional<std::string> ambient = get_ambient_bedrock_region()) {
    if (std::optional<std::string> value = non_blank(*ambient)) return *value;
  }
  if (std::optional<std::string> from_env = env_text(env, "AWS_REGION")) {
    if (std::optional<std::string> value = non_blank(*from_env)) return *value;
  }
  return std::string(DEFAULT_BEDROCK_REGION);
}

std::string bedrock_messages_url(std::string_view region, const EnvLookup& env) {
  return http::with_host_label(vendor_base_url(*find_vendor(BEDROCK), env), "{region}", region) +
         "/anthropic/v1/messages";
}

BedrockProvider::BedrockProvider(std::optional<std::string> api_key, std::optional<std::string> region,
                                 std::optional<std::string> effort, const EnvLookup& env)
    : BedrockProvider(ResolvedRegion{resolve_bedrock_provider_region(region, env)}, std::move(api_key),
                      std::move(effort), env) {}

BedrockProvider::BedrockProvider(ResolvedRegion region, std::optional<std::string> api_key,
                                 std::optional<std::string> effort, const EnvLookup& env)
    : AnthropicProvider(endpoint_for(region.name, env), std::move(api_key), std::move(effort)),
      region_(std::move(region.name)) {}

AnthropicProvider::Endpoint BedrockProvider::endpoint_for(const std::string& region, const EnvLookup& env) {
  const Vendor& bedrock = *find_vendor(BEDROCK);
  Endpoint endpoint{std::string(bedrock.name), std::string(bedrock.key_variable), "",
                    std::string(bedrock.default_model), true, std::nullopt};
  try {
    endpoint.url = bedrock_messages_url(region, env);
  } catch (const std::invalid_argument&) {
    // Reported at the first call, like a missing key: building a provider never fails.
    endpoint.url_error = "Bedrock region must be an AWS region name such as us-east-1";
  }
  return endpoint;
}

}  // namespace tolva::providers
