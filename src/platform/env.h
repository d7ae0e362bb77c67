// The backend's own copy of its credentials. At start-up the values of the named
// variables are copied, the variables are removed from the process environment and
// their bytes in the original environment block (what /proc/<pid>/environ shows) are
// overwritten, so neither another process of this user nor any later child can read
// them; the process is also marked non-dumpable. Lookups read the kept copy first and
// then the live environment, so code that sets variables later still sees them.
// Threading: keep_and_scrub once, first thing in main, before any other thread runs;
// get is safe from any thread afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::env {

// Copies, removes and wipes every variable of these names that is set.
void keep_and_scrub(const std::vector<std::string>& names);

// The kept value of a scrubbed variable, else the live environment's; nullopt when unset.
std::optional<std::string> get(std::string_view name);

}  // namespace tolva::env
