// The tools' Sidecar over the auxiliary client: what run and request contexts put in
// ToolServices::sidecar. Threading: the sidecar is immutable and shares the client,
// which serves any thread.
#pragma once

#include <memory>

#include "tools/sidecar.h"

namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::agent {

// Null when `auxiliary` is null. Calls run with one attempt and no quick retries; the
// client's stop becomes ToolCallInterrupted.
std::shared_ptr<const tools::Sidecar> make_tool_sidecar(std::shared_ptr<providers::AuxiliaryClient> auxiliary);

}  // namespace tolva::agent
