// What one chat turn costs the release backend, measured from outside as a user's
// machine would see it: a fresh backend per run against a local fake Responses server,
// one turn of N `terminal` calls running `true` (N = 0, 5, 20), with the backend's CPU
// (its own threads, and the tool processes it reaped), the turn's wall time and the
// peak resident size. Beside it the physical floor: `bash -c true` spawned N times.
// Then `session/load` of a long session (10,000 messages, 100 MB of tool results
// stored as the tools store them): peak above idle against the answer frame, and the
// resident size once the answer is out.
//
// Usage: bench_turn_cost [repeats] [turns|load]   (default 5 repeats, both parts;
// figures are medians)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/ids.h"
#include "process_figures.h"
#include "store/store.h"
#include "support/fake_responses_server.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "tools/result_offload.h"

namespace {

using namespace tolva;
using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::FakeResponsesServer;
using testing::ResponsesStream;

// --- the scripted model ---------------------------------------------------------------

size_t count_outputs(const Json& body) {
  size_t n = 0;
  for (const auto& item : json_text::get_array(body, "input"))
    if (json_text::get_string(item, "type") == "function_call_output") ++n;
  return n;
}

// Turn requests (the ones that offer tools) get `terminal true` until the turn holds
// `calls` results, then a closing answer; anything else (the title) gets a title.
void script_model(FakeResponsesServer& server, std::shared_ptr<std::atomic<size_t>> calls) {
  server.http().route_handler("POST", std::string(FakeResponsesServer::API_PATH),
                              [calls](const testing::RecordedRequest& r) {
                                Json body = r.json();
                                if (json_text::get_array(body, "tools").empty())
                                  return ResponsesStream("resp_title").message("msg_t", {"Bench turn"}).completed().response();
                                size_t done = count_outputs(body);
                                if (done >= calls->load())
                                  return ResponsesStream("resp_end").message("msg_end", {"Done."}).completed().response();
                                std::string id = "call_" + std::to_string(done + 1);
                                return ResponsesStream("resp_" + id)
                                    .function_call("fc_" + id, id, "terminal", {R"({"command": "true"})"})
                                    .completed()
                                    .response();
                              });
}

BackendProcess::Options backend_options(const FakeResponsesServer& server) {
  BackendProcess::Options options;
  options.env = {{"OPENAI_API_KEY", "sk-bench"}, {"OPENAI_BASE_URL", server.openai_base_url()}};
  return options;
}

// --- one turn ---------------------------------------------------------------------------

struct TurnFigures {
  double cpu_ms = 0;        // backend threads and reaped tool processes, during the turn
  double tools_cpu_ms = 0;  // the reaped tool processes alone
  double sys_ms = 0;        // the system part of the backend's own threads
  double wall_ms = 0;
  double idle_rss_mb = 0;  // after initialize
  double peak_rss_mb = 0;  // whole process life up to the end of the turn
};

TurnFigures run_turn(FakeResponsesServer& server, std::atomic<size_t>& calls, size_t n) {
  calls = n;
  BackendProcess b(backend_options(server));
  b.call("initialize", {{"clientInfo", {{"name", "bench"}}}});
  TurnFigures f;
  f.idle_rss_mb = bench::rss_mb(b.pid());
  std::string sid = json_text::get_string(b.call("session/new", {{"title", "bench"}})["session"], "id");
  auto before = bench::process_cpu(b.pid());
  auto start = std::chrono::steady_clock::now();
  Json result = b.call("chat/prompt", {{"sessionId", sid}, {"message", "run the commands"}}, 300s);
  f.wall_ms = bench::seconds_since(start) * 1000;
  auto after = bench::process_cpu(b.pid());
  f.peak_rss_mb = bench::peak_rss_mb(b.pid());
  f.cpu_ms = (after.self - before.self + after.children - before.children) * 1000;
  f.tools_cpu_ms = (after.children - before.children) * 1000;
  f.sys_ms = (after.self_system - before.self_system) * 1000;
  if (json_text::get_string(result, "message") != "Done.")
    throw std::runtime_error("the turn did not finish: " + json_text::wire(result));
  return f;
}

struct Floor {
  double cpu_ms = 0;  // per process
  double wall_ms = 0;
};

Floor tool_floor(size_t n) {
  double cpu0 = bench::reaped_children_cpu();
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) bench::run_to_end({"/bin/bash", "-c", "true"});
  return {(bench::reaped_children_cpu() - cpu0) * 1000 / n, bench::seconds_since(start) * 1000 / n};
}

void report_turns(FakeResponsesServer& server, std::atomic<size_t>& calls, int repeats) {
  const std::vector<size_t> sizes = {0, 5, 20};
  std::map<size_t, TurnFigures> med;
  std::printf("turn_cost: one turn of N terminal calls (`true`), median of %d fresh backends\n", repeats);
  std::printf("%4s %10s %13s %12s %10s %14s %14s\n", "N", "cpu ms", "of it sys ms", "tools cpu ms", "wall ms",
              "idle rss MB", "peak rss MB");
  for (size_t n : sizes) {
    std::vector<double> cpu, sys, tools, wall, idle, peak;
    for (int r = 0; r < repeats; ++r) {
      auto f = run_turn(server, calls, n);
      cpu.push_back(f.cpu_ms);
      sys.push_back(f.sys_ms);
      tools.push_back(f.tools_cpu_ms);
      wall.push_back(f.wall_ms);
      idle.push_back(f.idle_rss_mb);
      peak.push_back(f.peak_rss_mb);
    }
    auto& m = med[n];
    m = {bench::median(cpu), bench::median(tools), bench::median(sys), bench::median(wall), bench::median(idle),
         bench::median(peak)};
    std::printf("%4zu %10.1f %13.1f %12.1f %10.1f %14.2f %14.2f\n", n, m.cpu_ms, m.sys_ms, m.tools_cpu_ms, m.wall_ms,
                m.idle_rss_mb, m.peak_rss_mb);
  }
  std::vector<double> floor_cpu, floor_wall;
  for (int r = 0; r < repeats; ++r) {
    auto f = tool_floor(20);
    floor_cpu.push_back(f.cpu_ms);
    floor_wall.push_back(f.wall_ms);
  }
  Floor floor{bench::median(floor_cpu), bench::median(floor_wall)};
  const double extra = static_cast<double>(sizes.back() - sizes.front());
  double cpu_per_call = (med[sizes.back()].cpu_ms - med[sizes.front()].cpu_ms) / extra;
  double wall_per_call = (med[sizes.back()].wall_ms - med[sizes.front()].wall_ms) / extra;
  double sys_per_call = (med[sizes.back()].sys_ms - med[sizes.front()].sys_ms) / extra;
  double tools_per_call = (med[sizes.back()].tools_cpu_ms - med[sizes.front()].tools_cpu_ms) / extra;
  std::printf("floor: `bash -c true` spawned alone: %.2f ms cpu, %.2f ms wall per process\n", floor.cpu_ms,
              floor.wall_ms);
  std::printf("per extra tool call: cpu %.2f ms (%.2f ms above the floor, %.1fx), wall %.2f ms (%.2f ms above, %.1fx)\n",
              cpu_per_call, cpu_per_call - floor.cpu_ms, cpu_per_call / floor.cpu_ms, wall_per_call,
              wall_per_call - floor.wall_ms, wall_per_call / floor.wall_ms);
  std::printf("  of the cpu per call: tool processes %.2f ms, backend system time %.2f ms, backend user time %.2f ms\n",
              tools_per_call, sys_per_call, cpu_per_call - tools_per_call - sys_per_call);
}

// --- a long session -------------------------------------------------------------------

constexpr int TURNS = 2500;  // four messages each: 10,000 messages
constexpr size_t SMALL_RESULT = 22 * 1024;
constexpr size_t LARGE_RESULT = 202 * 1024;  // above the offload threshold: stored as a preview

// Tool output that looks like a build log, with quotes and backslashes to escape.
std::string tool_output(size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes + 128);
  for (int line = 0; out.size() < bytes; ++line) {
    out += "src/module_" + std::to_string((seed + line) % 97) + ".cpp:" + std::to_string(line) +
           ": warning: \"value\" shadows C:\\path\\to\\outer (seen " + std::to_string(seed) + " times)\n";
  }
  out.resize(bytes);
  return out;
}

// The session as a run of turns would leave it; returns its id and the tool bytes.
std::pair<std::string, size_t> build_long_session(const std::filesystem::path& data_dir) {
  store::Store s(data_dir);
  store::NewSession fields;
  fields.title = "Long session";
  std::string sid = s.create_session(fields).id;
  size_t tool_bytes = 0;
  for (int t = 0; t < TURNS; ++t) {
    std::string turn = ids::hex32();
    std::string call = "call_" + std::to_string(t);
    Json calls = Json::array({{{"id", call},
                               {"type", "function"},
                               {"function", {{"name", "terminal"}, {"arguments", R"({"command": "make"})"}}}}});
    std::string output = tool_output(t % 10 == 9 ? LARGE_RESULT : SMALL_RESULT, t);
    tool_bytes += output.size();
    std::string result = json_text::text(Json{{"command", "make"}, {"exitCode", 0}, {"stdout", output}});
    auto persisted = tools::maybe_persist(result, "terminal", call, data_dir.string(), sid,
                                          tools::threshold_for("terminal", std::nullopt));
    std::vector<store::NewMessage> messages(4);
    messages[0].role = "user";
    messages[0].content = "Build it again, turn " + std::to_string(t);
    messages[1].role = "assistant";
    messages[1].tool_calls = calls;
    messages[2].role = "tool";
    messages[2].content = persisted.text;
    messages[2].tool_call_id = call;
    messages[2].tool_name = "terminal";
    messages[3].role = "assistant";
    messages[3].content = "The build finished; warnings are listed above.";
    for (auto& m : messages) m.turn_id = turn;
    s.append_messages(sid, messages);
  }
  return {sid, tool_bytes};
}

// Waits until the resident size stops falling (freed memory goes back in steps).
double settled_rss_mb(pid_t pid) {
  double last = bench::rss_mb(pid);
  for (int stable = 0, i = 0; stable < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    double now = bench::rss_mb(pid);
    stable = now >= last - 0.05 ? stable + 1 : 0;
    last = now;
  }
  return last;
}

void report_session_load(int repeats) {
  testing::TempDir home("tolva-bench-load");
  auto [sid, tool_bytes] = build_long_session(home.path() / "data");
  std::vector<double> idle, peak_above, frame, after_delta;
  for (int r = 0; r < repeats; ++r) {
    BackendProcess::Options options;
    options.home = home.path();
    BackendProcess b(options);
    b.call("initialize", {{"clientInfo", {{"name", "bench"}}}});
    double idle_mb = settled_rss_mb(b.pid());
    bench::reset_peak_rss(b.pid());
    size_t lines_before = b.lines().size();
    Json result = b.call("session/load", {{"sessionId", sid}}, 300s);
    double peak_mb = bench::peak_rss_mb(b.pid());
    double after_mb = settled_rss_mb(b.pid());
    size_t frame_bytes = 0;
    for (const auto& line : b.lines())
      if (line.size() > frame_bytes) frame_bytes = line.size();
    if (b.lines().size() <= lines_before || json_text::get_array(result, "messages").size() != 4 * TURNS)
      throw std::runtime_error("session/load did not return the whole session");
    idle.push_back(idle_mb);
    peak_above.push_back(peak_mb - idle_mb);
    frame.push_back(static_cast<double>(frame_bytes) / (1024.0 * 1024.0));
    after_delta.push_back(after_mb - idle_mb);
  }
  double frame_mb = bench::median(frame);
  double above = bench::median(peak_above);
  std::printf("session_load: %d messages, %.1f MB of tool results; median of %d fresh backends\n", 4 * TURNS,
              static_cast<double>(tool_bytes) / (1024.0 * 1024.0), repeats);
  std::printf("  answer frame %.1f MB, idle rss %.2f MB, peak above idle %.1f MB (%.2fx the frame), "
              "rss after the answer %+.1f MB from idle\n",
              frame_mb, bench::median(idle), above, above / frame_mb, bench::median(after_delta));
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  try {
    FakeResponsesServer server;
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    script_model(server, calls);
    std::string part = argc > 2 ? argv[2] : "";
    if (part != "load") report_turns(server, *calls, repeats);
    if (part != "turns") report_session_load(std::max(1, repeats / 2));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_turn_cost failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
