#include "providers/credential_variables.h"

#include "providers/catalogue.h"

namespace tolva::providers {

std::vector<std::string> credential_variables() {
  std::vector<std::string> names;
  for (std::string_view vendor : SUPPORTED_PROVIDERS) {
    if (auto variable = provider_api_key_env(vendor)) names.emplace_back(*variable);
  }
  names.emplace_back("EXA_API_KEY");
  return names;
}

}  // namespace tolva::providers
