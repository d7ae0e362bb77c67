// The write check that path containment cannot make: a file in the workspace that is
// hard-linked elsewhere is the same file as its other names, possibly outside the
// workspace, so rewriting it in place would change them all. Reads are not affected.
// Threading: safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "tools/tool_context.h"

namespace tolva::tools {

// The refusal text for writing the resolved `path` in place when it is a regular file
// with more than one link that this turn did not create; nullopt when the write may
// go ahead (no such file, one link, or the turn's own file).
std::optional<std::string> hardlink_write_refusal(const std::string& path, const ToolContext& context);

}  // namespace tolva::tools
