// WriteScope: the write rules of the run a tool serves that live above the tools
// layer (the turn's scope rules and the Agora write rule). The upper layer implements
// it and hands it down in the tool context; the file tools ask it before every write.
// A context without a scope allows every write and carries no Agora state.
// Threading: an implementation is called from parallel tool workers at once and must
// be safe from any thread; the free functions add no state of their own.
#pragma once

#include <optional>
#include <string>

namespace tolva::tools {

struct ToolContext;

// What the Agora rule says about one requested write.
struct AgoraWriteDecision {
  bool allowed = false;
  std::optional<std::string> path{};    // where to write instead (the member's prefixed name)
  std::optional<std::string> reason{};  // why not, when refused
  std::string prefix{};                 // the member's file-name prefix
};

class WriteScope {
 public:
  virtual ~WriteScope() = default;
  // The scope's refusal text for a write of this resolved path, or nullopt.
  virtual std::optional<std::string> write_refusal(const std::string& /*path*/, const ToolContext& /*context*/) const {
    return std::nullopt;
  }
  // nullopt when the scope carries no Agora state; else the decision, taken without
  // recording anything.
  virtual std::optional<AgoraWriteDecision> agora_decision(const std::string& /*path*/,
                                                           const ToolContext& /*context*/) const {
    return std::nullopt;
  }
  // Tells the Agora state that the member created this file.
  virtual void record_created(const std::string& /*path*/, const ToolContext& /*context*/) {}
};

// The context's scope asked on the tools' behalf; a context without one answers
// nullopt and records nothing.
std::optional<std::string> scope_write_refusal(const std::string& path, const ToolContext& context);
std::optional<AgoraWriteDecision> agora_write_decision(const std::string& path, const ToolContext& context);
void agora_record_created(const std::string& path, const ToolContext& context);

}  // namespace tolva::tools
