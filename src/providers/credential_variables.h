// The environment variables whose values are credentials the backend reads: every
// vendor's key variable and the web-search key. main takes them out of the process
// environment at start-up (platform/env.h). Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tolva::providers {

std::vector<std::string> credential_variables();

}  // namespace tolva::providers
