#include "platform/text.h"
#include "tools/tool_result.h"
#include "tools/web/web_tools.h"

namespace tolva::tools::web {

std::string run_web_sidecar(const ToolContext& context, const std::string& task, const std::string& system,
                            const std::string& user) {
  const auto& sidecar = context.services.sidecar;
  if (!sidecar || !sidecar->available(context.keys.openai)) throw SidecarError("auxiliary model unavailable");
  std::string reply;
  try {
    reply = sidecar->call(SidecarCall{task, system, user, context.keys.openai, SIDECAR_MAX_OUTPUT_TOKENS,
                                      context.services.interrupt_check});
  } catch (const ToolCallInterrupted&) {
    throw;
  } catch (const std::exception& e) {
    std::string message = e.what();
    throw SidecarError(message.empty() ? error_kind_name(std::current_exception()) : message);
  } catch (...) {
    throw SidecarError(error_kind_name(std::current_exception()));
  }
  reply = text::strip(reply);
  if (reply.empty()) throw SidecarError("auxiliary model returned an empty reply");
  return text::cp_cut(reply, SIDECAR_MAX_ANSWER_CHARS);
}

}  // namespace tolva::tools::web
