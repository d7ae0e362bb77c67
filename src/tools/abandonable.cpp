#include "tools/abandonable.h"

#include "tools/tool_result.h"

namespace tolva::tools::detail {

void throw_tool_call_interrupted() { throw ToolCallInterrupted(); }

}  // namespace tolva::tools::detail
