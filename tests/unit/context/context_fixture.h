// Shared pieces of the context tests: a store in a temporary folder with one session,
// an auxiliary client whose compression calls go to a scripted provider, and builders
// of stored messages and input items.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/input_items.h"
#include "context/compaction.h"
#include "providers/auxiliary.h"
#include "store/store.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace tolva::context::test {

// The args parameter is JSON text, as a model would send it, not a Json value, so callers escape
// the quotes themselves. The default "{}" suits tests where the arguments don't matter.
inline Json call_item(const std::string& id, const std::string& name = "read_file", const std::string& args = "{}") {
  return agent::function_call_item(id, name, args);
}
inline Json output_item(const std::string& id, const std::string& output = "ok") {
  return agent::function_call_output_item(id, output);
}
inline Json user_item(const std::string& text) { return agent::role_message("user", text); }
inline Json assistant_item(const std::string& text) { return agent::role_message("assistant", text); }

// Each test gets its own folder, store, session and provider. Every client built here shares that
// one provider, so scripted replies are queued and recorded calls counted across all clients of a
// test.
class ContextTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides this must call it first, because the helpers below use the
  // store, session and provider set here.
  void SetUp() override {
    store = std::make_shared<store::Store>(dir.path() / "data");
    session_id = store->create_session({}).id;
    provider = std::make_shared<testing::ScriptedProvider>("local");
  }

  // Builds a new client on every call. The empty environment, the sleep that does nothing and the
  // zero jitter cut out the machine's settings, waiting and chance. The model name "test-model"
  // matters: tests use it as the key when they set context.model_windows.
  std::shared_ptr<providers::AuxiliaryClient> auxiliary() {
    providers::AuxiliaryOptions options;
    options.store = store;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    options.sleep = [](double) {};
    options.jitter = [] { return 0.0; };
    return std::make_shared<providers::AuxiliaryClient>(options)->for_turn(provider, "test-model");
  }
  AuxAccess access() { return AuxAccess{auxiliary(), std::nullopt, {}}; }

  store::MessageRecord add(const std::string& role, const std::string& content, const std::string& turn,
                           Json tool_calls = nullptr, std::optional<std::string> call_id = std::nullopt,
                           std::optional<std::string> tool_name = std::nullopt) {
    store::NewMessage m;
    m.role = role;
    m.content = content;
    m.turn_id = turn;
    m.tool_calls = std::move(tool_calls);
    m.tool_call_id = std::move(call_id);
    m.tool_name = std::move(tool_name);
    return store->append_message(session_id, m);
  }

  // Everything compaction may touch, to compare before and after an attempt.
  std::string session_state() {
    auto summary = store->get_context_summary(session_id);
    Json state = Json::object();
    state["summary"] = summary.summary ? Json(*summary.summary) : Json(nullptr);
    state["cutoff"] = summary.compacted_through_id ? Json(*summary.compacted_through_id) : Json(nullptr);
    state["ledger"] = store->get_context_ledger(session_id) ? Json(*store->get_context_ledger(session_id)) : Json();
    Json messages = Json::array();
    for (const auto& m : store->get_session(session_id).messages) messages.push_back(m.to_json());
    state["messages"] = messages;
    return json_text::wire(state);
  }

  // Declared before the store on purpose: members are destroyed in reverse order, so the fixture
  // lets go of the store before the folder object is destroyed.
  testing::TempDir dir{"tolva-context"};
  std::shared_ptr<store::Store> store;
  std::string session_id;
  std::shared_ptr<testing::ScriptedProvider> provider;
};

}  // namespace tolva::context::test
