#include "providers/credential_variables.h"

#include "providers/vendors.h"

namespace tolva::providers {

std::vector<std::string> credential_variables() {
  std::vector<std::string> names;
  for (const Vendor& vendor : VENDORS) names.emplace_back(vendor.key_variable);
  names.emplace_back("EXA_API_KEY");
  return names;
}

}  // namespace tolva::providers
