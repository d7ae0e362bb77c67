// A backend running tool turns (file writes and background commands) is killed with
// SIGKILL at seeded random moments. After each kill the database is intact, the next
// start answers, everything reported before the kill (the turn's final message, its
// Actions rows) loads back, and no process the killed backend started is left once the
// next start has swept. Set TOLVA_CRASH_SEED to replay a run.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "store/sqlite.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ToolCall;

constexpr int KILLS = 20;
// Kill moments are drawn from this long after the prompt is sent: about a turn's
// length, so some kills land between steps and some after the answer.
constexpr int LATEST_KILL_MS = 700;

std::string integrity(const stdfs::path& db) {
  store::sql::Connection conn(db);
  auto check = conn.query("PRAGMA integrity_check");
  if (!check.next()) return "no answer";
  return check.opt_text_at(0).value_or("null");
}

// Processes (zombies aside) whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = fs::read_file(entry.path() / "cmdline");
    auto stat = fs::read_file(entry.path() / "stat");
    if (!cmdline || !stat || cmdline->find(marker) == std::string::npos) continue;
    if (stat->find(") Z") != std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// What the killed backend had told the application.
struct Reported {
  std::string session_id;
  std::string marker;  // in the command line of every process its commands started
  std::map<std::string, std::set<std::string>> actions;  // turn id -> action row ids
  std::vector<std::string> finals;                      // final messages of its turns
};

Reported collect(BackendProcess& b, const std::string& session_id, const std::string& marker) {
  Reported r{session_id, marker, {}, {}};
  for (const auto& n : b.notifications()) {
    const Json update = json_text::get_object(json_text::get_object(n, "params"), "update");
    const std::string type = json_text::get_string(update, "type");
    if (type == "final") r.finals.push_back(json_text::get_string(update, "message"));
    if (type != "actions_updated") continue;
    const Json event = json_text::get_object(update, "event");
    for (const auto& action : json_text::get_array(event, "actions"))
      r.actions[json_text::get_string(event, "turnId")].insert(json_text::get_string(action, "id"));
  }
  return r;
}

void expect_loaded_back(BackendProcess& b, const Reported& r, int round) {
  Json messages = b.call("session/load", {{"sessionId", r.session_id}})["messages"];
  for (const auto& text : r.finals) {
    bool found = false;
    for (const auto& m : messages) found = found || (m["role"] == "assistant" && m["content"] == text);
    EXPECT_TRUE(found) << "round " << round << ": reported final message missing: " << text;
  }
  for (const auto& [turn, ids] : r.actions) {
    Json listed = b.call("actions/list", {{"sessionId", r.session_id}, {"turnId", turn}});
    std::set<std::string> stored;
    for (const auto& a : json_text::get_array(listed, "actions")) stored.insert(json_text::get_string(a, "id"));
    for (const auto& id : ids) EXPECT_TRUE(stored.count(id)) << "round " << round << ": action row " << id << " lost";
  }
}

std::vector<std::vector<ToolCall>> tool_steps(const std::string& marker) {
  // Every process of the command carries the marker: the shell's argument and both sleeps.
  const std::string command = "sleep " + marker + " & sleep " + marker;
  std::vector<std::vector<ToolCall>> steps;
  for (int i = 1; i <= 3; ++i) {
    std::string n = std::to_string(i);
    steps.push_back({{"w" + n, "write_file", {{"path", "notes/" + n + ".txt"}, {"content", "step " + n + "\n"}}},
                     {"t" + n, "terminal", {{"command", command}, {"background", true}}}});
  }
  return steps;
}

TEST(CrashSafety, KillsAtRandomMomentsLoseNothingReportedAndLeaveNoProcess) {
  const char* seed_text = std::getenv("TOLVA_CRASH_SEED");
  const uint32_t seed = seed_text ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 15u;
  SCOPED_TRACE("TOLVA_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after(0, LATEST_KILL_MS);

  testing::TempDir home, workspace;
  BackendProcess::Options same_home;
  same_home.home = home.path();
  testing::LocalVendor vendor;
  std::optional<Reported> previous;
  for (int round = 0; round <= KILLS; ++round) {
    if (previous) {
      ASSERT_EQ(integrity(home.path() / "data" / "state.db"), "ok") << "round " << round;
    }
    BackendProcess b(same_home);
    Json sessions = b.call("session/list");  // the start (and its sweep) is over once it answers
    ASSERT_TRUE(sessions.is_object()) << b.stderr_text();
    if (previous) {
      expect_loaded_back(b, *previous, round);
      // Killed processes may take a moment to go; a survivor never does.
      std::vector<pid_t> left = processes_with(previous->marker);
      for (int wait = 0; wait < 200 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(25ms);
        left = processes_with(previous->marker);
      }
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " process(es) of the killed backend left";
    }
    if (round == KILLS) break;

    std::string sid =
        b.call("session/new", {{"workspacePath", workspace.path().string()}})["session"]["id"].get<std::string>();
    // sleep takes fractional seconds: the digits make each round's commands findable.
    const std::string marker = "4321." + std::to_string(1000000 + seed % 1000 * 100 + round).substr(1);
    std::vector<testing::ScriptedResponse> answers;
    for (const auto& step : tool_steps(marker)) answers.push_back(testing::tool_call_answer(step));
    answers.push_back(testing::ChatStream().content("Done " + std::to_string(round)).finish("stop").done().response());
    vendor.answers(std::move(answers));
    int64_t prompt = b.send("chat/prompt", testing::local_prompt(sid, "write and start", vendor));
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after(rng)));
    ASSERT_TRUE(b.signal(SIGKILL));
    ASSERT_TRUE(b.wait_exit(30s).has_value());
    b.response(prompt, 10s);  // returns at the end of the output: everything reported is in
    previous = collect(b, sid, marker);
  }
}

}  // namespace
}  // namespace tolva
