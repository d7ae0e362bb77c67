// Generated item lists through every measure that removes items: no fold, truncation
// or region fold leaves a call without its output or an output without its call, and
// the run region's start never falls between the two.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "context/context_hooks.h"
#include "context/pressure.h"
#include "context_fixture.h"

namespace tolva::context::test {
namespace {

// The run_start index points just behind the current user item. At least one step follows, so it
// is a valid index when the list is fresh.
struct Generated {
  std::vector<Json> items;
  size_t run_start = 0;
};

// A replayed history, the current user item, then a run region of tool steps (some in
// parallel) and replies, with texts of random sizes.
Generated generate(std::mt19937& rng) {
  // One step in four is a plain reply and the others are tool steps with one to three parallel
  // calls.
  std::uniform_int_distribution<int> steps(1, 8), width(1, 3), size(10, 3000), coin(0, 3);
  Generated g;
  // Ids keep counting through history and run, so each belongs to one pair and the checks below
  // can match by id alone.
  int next_id = 0;
  auto add_steps = [&](int count) {
    for (int s = 0; s < count; ++s) {
      if (coin(rng) == 0) {
        g.items.push_back(assistant_item(std::string(static_cast<size_t>(size(rng)), 'a')));
        continue;
      }
      std::vector<std::string> ids;
      for (int w = width(rng); w > 0; --w) ids.push_back("c" + std::to_string(next_id++));
      // All calls of a step come before all of its outputs, as in c0 c1 c2 o0 o1 o2. A pair is
      // therefore not always adjacent, and code that looks only at the neighbouring item would
      // split it.
      for (const auto& id : ids) g.items.push_back(call_item(id, "read_file", "{\"path\": \"" + id + "\"}"));
      for (const auto& id : ids) g.items.push_back(output_item(id, std::string(static_cast<size_t>(size(rng)), 'o')));
    }
  };
  // Halving 1 to 8 gives 0 to 4 turns, so some lists have no history at all, and some turns
  // consist of the user item alone.
  for (int turn = steps(rng) / 2; turn > 0; --turn) {
    g.items.push_back(user_item(std::string(static_cast<size_t>(size(rng)), 'u')));
    add_steps(steps(rng) / 2);
  }
  g.items.push_back(user_item("current request"));
  g.run_start = g.items.size();
  add_steps(steps(rng));
  return g;
}

// Returns an empty string when every call has an output and every output a call, otherwise the
// first mismatch, so a failed assertion names the id. Presence is what it tests, not order or
// number.
std::string unpaired(const std::vector<Json>& items) {
  std::multiset<std::string> calls, outputs;
  for (const auto& item : items) {
    std::string type = agent::item_type(item);
    if (type == "function_call") calls.insert(json_text::get_string(item, "call_id"));
    if (type == "function_call_output") outputs.insert(json_text::get_string(item, "call_id"));
  }
  for (const auto& id : calls) {
    if (!outputs.count(id)) return "call " + id + " has no output";
  }
  for (const auto& id : outputs) {
    if (!calls.count(id)) return "output " + id + " has no call";
  }
  return "";
}

// Collects the call ids in front of the start and looks for one of them again from the start on.
// For c0 c1 o0 o1 a start of 2 or 3 fails, while 0 and 4 pass.
std::string straddled(const std::vector<Json>& items, size_t start) {
  std::set<std::string> before;
  for (size_t i = 0; i < start && i < items.size(); ++i) {
    if (auto id = agent::item_call_id(items[i])) before.insert(*id);
  }
  for (size_t i = start; i < items.size(); ++i) {
    if (auto id = agent::item_call_id(items[i]); id && before.count(*id)) return "pair " + *id + " straddles the start";
  }
  return "";
}

class PairingProperty : public ContextTest {
 protected:
  void SetUp() override {
    // The base has to run first, since the next lines use the provider and the store that it
    // creates.
    ContextTest::SetUp();
    for (int i = 0; i < 4000; ++i) provider->then_text("summary " + std::to_string(i));
    // An odd number on purpose of the check: in c1 o1 c2 o2 the last three items begin with o1, so
    // a fold that protected exactly three would separate it from c1.
    store->set_setting("context.protect_last_n", 3);
  }
};

TEST_F(PairingProperty, TruncationKeepsPairsTogether) {
  // The fixed seed repeats the same rounds on every run with one standard library, so the round
  // number in a failure is enough to find the list again. The distributions aren't specified
  // exactly, so another library may generate other lists.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    Generated g = generate(rng);
    // Budgets reach from 0, which the truncation raises to its floor of 4000, up to sizes that
    // many of the lists fit without a change.
    int64_t budget = std::uniform_int_distribution<int64_t>(0, 40000)(rng);
    bool aggressive = round % 2 == 0;
    size_t start = g.run_start;
    // Both the list and the start are changed in place. The checks need the updated start, because
    // g.run_start still refers to the list as it was generated.
    truncate_input_items_for_local(g.items, budget, 0, aggressive, &start);
    ASSERT_EQ(unpaired(g.items), "") << "round " << round;
    ASSERT_EQ(straddled(g.items, start), "") << "round " << round;
    // A start equal to the size is allowed and means an empty region.
    ASSERT_LE(start, g.items.size());
  }
}

// Each measure works on what the one before it left, so summaries, stubs and markers also become
// input for the next step. The pairs are checked after every step to show which one broke them.
TEST_F(PairingProperty, PressureThenRegionFoldKeepsPairsTogether) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Generated g = generate(rng);
    const int64_t window = std::uniform_int_distribution<int64_t>(2000, 12000)(rng);
    store->set_setting("context.model_windows", Json{{"test-model", window}});
    store->set_setting("context.run_threshold_tokens", 2000);
    agent::ContextShaperSetup setup;
    setup.session_id = session_id;
    setup.model = "test-model";
    // Every third round has no client, so no fold can happen and truncation has to deal with the
    // pressure alone.
    setup.auxiliary = round % 3 == 0 ? nullptr : auxiliary();
    auto shaper = make_context_shaper(store, setup);
    size_t start = g.run_start;
    shaper->enforce_pressure(g.items, start, 0, 0, "test-model");
    ASSERT_EQ(unpaired(g.items), "") << "round " << round;
    ASSERT_EQ(straddled(g.items, start), "") << "round " << round;
    shaper->before_model_call(g.items, start);
    ASSERT_EQ(unpaired(g.items), "") << "round " << round;
    shaper->truncate_for_local(g.items, start, "instructions");
    ASSERT_EQ(unpaired(g.items), "") << "round " << round;
    ASSERT_EQ(straddled(g.items, start), "") << "round " << round;
    // Runs again after the truncation, when the list may contain stubs and a marker that the first
    // pass didn't see.
    shaper->before_model_call(g.items, start);
    ASSERT_EQ(unpaired(g.items), "") << "round " << round;
  }
}

}  // namespace
}  // namespace tolva::context::test
