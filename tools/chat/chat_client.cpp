#include "chat_client.h"

#include <cstdio>
#include <filesystem>

#include "backend_requests.h"
#include "host/jsonrpc.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "providers/catalogue.h"
#include "workspace_sessions.h"

namespace tolva::chat {
namespace {

using namespace std::chrono_literals;

constexpr size_t TRANSCRIPT_MESSAGES = 20;
constexpr size_t TRANSCRIPT_CHARS = 200;
constexpr size_t STDERR_LINES = 10;
constexpr size_t PICK_SESSIONS = 10;

// Unwinds to run() when the user asked to leave in the middle of something.
struct QuitRequested {};

// The backend's stdout ended while an answer was awaited.
struct BackendStopped {};

void write_to(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string label(const std::string& vendor) { return providers::provider_label_or_name(vendor); }

}  // namespace

std::string backend_path(const Options& options) {
  if (options.backend) return *options.backend;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "tolva-backend";
  return (self.parent_path() / "tolva-backend").string();
}

ChatClient::ChatClient(Options options, ConsoleConfig console)
    : options_(std::move(options)),
      console_(console),
      renderer_({.color = console.color,
                 .stream_reply = console.stdout_terminal,
                 .shared_stream = console.stdout_terminal,
                 .width = console.width,
                 .verbose = options_.verbose,
                 .markdown = console.stdout_terminal},
                [](std::string_view s) { write_to(stdout, s); },
                [out = console.stdout_terminal ? stdout : stderr](std::string_view s) { write_to(out, s); }),
      input_(console.stdin_terminal),
      mode_(options_.mode),
      workspace_(options_.workspace) {}

ChatClient::~ChatClient() = default;

int ChatClient::run() {
  int status = EXIT_OK;
  try {
    std::optional<Json> resumed;
    if (!start() || !load_resumed(resumed)) {
      status = EXIT_FAILED;
    } else if (choose_model_at_start(resumed); auto missing = check_choice(HintPlace::CommandLine)) {
      renderer_.note(*missing, Tone::Bad);
      // A script must learn that nothing ran; a person was told what to set.
      status = options_.prompt ? EXIT_USAGE : EXIT_OK;
    } else if (!switch_to(resumed ? *resumed : call("session/new", new_session_params()),
                          resumed ? "Resumed session" : "")) {
      status = EXIT_FAILED;
    } else if (renderer_.note(workspace_line(workspace_, session_), Tone::Dim); options_.prompt) {
      status = run_turn(*options_.prompt);
    } else {
      interactive_loop();
    }
  } catch (const QuitRequested&) {
    status = EXIT_INTERRUPTED;
  } catch (const BackendStopped&) {
    std::string tail = backend_ ? backend_->stderr_tail() : std::string();
    auto lines = text::splitlines(tail);
    std::string shown;
    for (size_t i = lines.size() > STDERR_LINES ? lines.size() - STDERR_LINES : 0; i < lines.size(); ++i)
      shown += "\n  " + lines[i];
    renderer_.note("The backend stopped unexpectedly." + shown, Tone::Bad);
    status = EXIT_FAILED;
  } catch (const host::RpcError& e) {
    renderer_.note(std::string("Error: ") + e.what(), Tone::Bad);
    status = EXIT_FAILED;
  }
  if (backend_) backend_->shutdown();
  return status;
}

bool ChatClient::load_resumed(std::optional<Json>& resumed) {
  if (workspace_ && !options_.workspace_named) {
    if (auto why = unnamed_workspace_refusal(*workspace_, env_("HOME"))) {
      renderer_.note(*why, Tone::Accent);
      workspace_.reset();
    }
  }
  std::optional<std::string> id = options_.resume;
  if (options_.continue_last || options_.pick_resume) {
    auto mine = sessions_of_workspace(json_text::get_array(call("session/list", Json::object()), "sessions"), workspace_);
    if (mine.empty()) {
      renderer_.note("No saved session in this workspace yet; starting a new one.", Tone::Dim);
      return true;
    }
    id = options_.continue_last ? json_text::get_string(mine[0], "id") : pick_session(mine);
  }
  if (!id) return true;
  try {
    resumed = call("session/load", Json{{"sessionId", *id}});
  } catch (const host::RpcError& e) {
    renderer_.note(std::string("Error: ") + e.what(), Tone::Bad);
    return false;
  }
  adopt_session_workspace(json_text::get_object(*resumed, "session"));
  return true;
}

void ChatClient::adopt_session_workspace(const Json& session) {
  // A resumed conversation goes on in its own folder unless --workspace named another.
  if (options_.workspace_named) return;
  workspace_ = text::optional_string(json_text::find(session, "workspacePath"));
  if (workspace_ && is_inside_data_dir(*workspace_)) workspace_.reset();
}

bool ChatClient::is_inside_data_dir(const std::string& path) const {
  std::string root = text::strip(json_text::get_string(initialized_, "dataDir"));
  if (root.empty()) return false;
  auto rel = std::filesystem::path(path).lexically_normal().lexically_relative(std::filesystem::path(root).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::optional<std::string> ChatClient::pick_session(const std::vector<Json>& sessions) {
  std::vector<Json> shown(sessions.begin(), sessions.begin() + std::min<size_t>(sessions.size(), PICK_SESSIONS));
  renderer_.note("Sessions in this workspace:", Tone::Accent);
  for (const auto& line : session_choices(shown)) renderer_.note(line);
  const char* prompt = "Session number (Enter for a new session): ";
  for (;;) {
    if (!input_.editing()) renderer_.note(prompt);
    auto r = input_.read(prompt, false);
    if (r.status == LineInput::Status::Interrupted) throw QuitRequested{};
    if (r.status == LineInput::Status::End || text::strip(r.text).empty()) return std::nullopt;
    if (auto n = picked_number(r.text, shown.size())) return json_text::get_string(shown[*n - 1], "id");
    renderer_.note("Type a number from the list, or Enter for a new session.", Tone::Dim);
  }
}

void ChatClient::choose_model_at_start(const std::optional<Json>& resumed) {
  const Json session = resumed ? json_text::get_object(*resumed, "session") : Json::object();
  auto session_model = text::optional_string(json_text::find(session, "model"));
  auto session_provider = text::optional_string(json_text::find(session, "provider"));
  if (options_.model || options_.provider) {
    choice_ = choose_model(options_.model, options_.provider);
  } else if (session_model || session_provider) {
    choice_ = choose_model(session_model, session_provider);
  } else {
    // The composer's last choice, as the application would show it.
    auto composer_model = read_setting("composer.model");
    auto composer_provider = read_setting("composer.provider");
    if (composer_model || composer_provider) {
      choice_ = choose_model(composer_model, composer_provider);
    } else {
      choice_ = choose_model(text::optional_string(json_text::find(defaults_, "model")),
                             text::optional_string(json_text::find(defaults_, "provider")));
    }
  }
  if (choice_.vendor == providers::LOCAL && !choice_.model) {
    // The backend takes a local session's own model, then the setting.
    if (session_provider == std::string(providers::LOCAL)) choice_.model = session_model;
    if (!choice_.model) choice_.model = facts_.local_model;
  }
}

bool ChatClient::start() {
  std::string path = backend_path(options_);
  try {
    backend_ = std::make_unique<BackendConnection>(
        BackendConnection::Options{.backend_path = path, .data_dir = options_.data_dir, .pass_stderr = options_.verbose});
  } catch (const std::exception& e) {
    renderer_.note("Cannot start the backend " + path + ": " + e.what(), Tone::Bad);
    return false;
  }
  try {
    initialized_ = call("initialize", Json{{"clientInfo", {{"name", "tolva-chat"}}}});
    defaults_ = json_text::get_object(initialized_, "defaults");
    facts_ = read_facts();
  } catch (const host::RpcError& e) {
    renderer_.note(std::string("The backend refused to start: ") + e.what(), Tone::Bad);
    return false;
  }
  return true;
}

Json ChatClient::call(const std::string& method, const Json& params) {
  int64_t id = backend_->send_request(method, params);
  auto answer = wait_answer(id, "");
  if (!answer) throw QuitRequested{};
  if (const Json* err = json_text::find(*answer, "error"); err && err->is_object()) {
    throw host::RpcError(static_cast<int>(json_text::get_int(*err, "code")), json_text::get_string(*err, "message"));
  }
  return json_text::get_object(*answer, "result");
}

std::optional<Json> ChatClient::wait_answer(int64_t id, const std::string& turn_id) {
  int presses = 0;
  for (;;) {
    if (int n = ctrl_c::take()) {
      bool first = presses == 0;
      presses += n;
      if (presses >= 2) {
        quit_ = true;
        return std::nullopt;
      }
      if (first && !turn_id.empty()) {
        // Only this turn stops; the session's other turns (if any) go on.
        backend_->send_request("chat/interrupt", Json{{"sessionId", session_id_}, {"turnIds", Json::array({turn_id})}});
        renderer_.note("Stopping... (Ctrl-C again quits)", Tone::Dim);
      } else if (first) {
        renderer_.note("(Ctrl-C again quits)", Tone::Dim);
      }
    }
    auto in = backend_->next(100ms);
    if (!in) continue;
    switch (in->kind) {
      case Incoming::Kind::Closed:
        throw BackendStopped{};
      case Incoming::Kind::Response:
        if (in->frame["id"] == Json(id)) return in->frame;
        break;  // the answer to an interrupt, or to a call given up on
      default:
        dispatch(*in);
    }
  }
}

void ChatClient::dispatch(const Incoming& in) {
  const Json& frame = in.frame;
  if (in.kind == Incoming::Kind::Request) {
    answer_backend_request(frame);
    return;
  }
  if (json_text::get_string(frame, "method") != "session/update") return;
  const Json params = json_text::get_object(frame, "params");
  const Json update = json_text::get_object(params, "update");
  // Scheduled jobs report in their own sessions; everything else belongs to ours.
  if (json_text::get_string(params, "sessionId") == session_id_ || json_text::get_string(update, "type") == "cron_run")
    renderer_.update(update);
}

void ChatClient::answer_backend_request(const Json& frame) {
  const Json id = frame["id"];
  std::string method = json_text::get_string(frame, "method");
  const Json params = json_text::get_object(frame, "params");
  bool can_ask = !options_.prompt || console_.stdin_terminal;

  if (method == "permission/request") {
    if (!can_ask) {
      backend_->send_result(id, permission_refusal("No one is at a terminal to approve tools in this run"));
      return;
    }
    renderer_.note(text::rstrip(permission_question(params)), Tone::Accent);
    for (;;) {
      if (!input_.editing()) renderer_.note(PERMISSION_CHOICES);
      auto r = input_.read_key(PERMISSION_CHOICES);
      if (r.status == LineInput::Status::End) {
        backend_->send_result(id, permission_refusal("No answer: the input ended"));
        return;
      }
      if (r.status == LineInput::Status::Interrupted) {
        // The Ctrl-C stays pending, so the turn is stopped right after.
        backend_->send_result(id, permission_refusal("Stopped by the user"));
        return;
      }
      if (auto answer = permission_answer(r.text)) {
        backend_->send_result(id, *answer);
        return;
      }
      renderer_.note("Press y (once), a (always for this session) or n (deny).", Tone::Dim);
    }
  }
  if (method == "clarify/request") {
    if (!can_ask) {
      backend_->send_result(id, clarify_cancelled());
      return;
    }
    renderer_.note(text::rstrip(clarify_question(params)), Tone::Accent);
    if (!input_.editing()) renderer_.note(CLARIFY_CHOICES);
    auto r = input_.read(CLARIFY_CHOICES, false);
    backend_->send_result(id, r.status == LineInput::Status::Line ? clarify_answer(r.text, params) : clarify_cancelled());
    return;
  }
  if (auto answer = unserved_request_answer(method, params)) {
    if (method == "artifacts/open") renderer_.note("[file] " + json_text::get_string(params, "path"), Tone::Dim);
    backend_->send_result(id, *answer);
    return;
  }
  backend_->send_error(id, -32601, "Method not found: " + method);
}

std::optional<std::string> ChatClient::read_setting(const std::string& key) {
  Json value = call("settings/get", Json{{"key", key}})["value"];
  if (value.is_boolean()) return value.get<bool>() ? std::optional<std::string>("true") : std::nullopt;
  return text::optional_string(&value);
}

BackendFacts ChatClient::read_facts() {
  BackendFacts f;
  f.local_base_url = read_setting("local.base_url");
  f.local_model = read_setting("local.model");
  f.xai_cli_linked = read_setting("xai_cli.connected").has_value();
  f.claude_cli_linked = read_setting("claude_cli.connected").has_value();
  return f;
}

std::optional<std::string> ChatClient::check_choice(HintPlace place) {
  return missing_credentials(choice_, facts_, env_, place);
}

Json ChatClient::new_session_params() const {
  Json p = Json::object();
  if (choice_.model) p["model"] = *choice_.model;
  p["provider"] = choice_.vendor;
  if (workspace_) p["workspacePath"] = *workspace_;
  return p;
}

bool ChatClient::switch_to(const Json& loaded, const std::string& how) {
  const Json session = json_text::get_object(loaded, "session");
  std::string id = json_text::get_string(session, "id");
  if (id.empty()) {
    renderer_.note("Error: the backend answered without a session", Tone::Bad);
    return false;
  }
  session_id_ = id;
  session_ = session;
  if (!how.empty()) {
    std::string title = json_text::get_string(session, "title");
    renderer_.note(how + " " + id + (title.empty() ? "" : ": " + title), Tone::Accent);
    show_transcript(json_text::get_array(loaded, "messages"));
  }
  return true;
}

void ChatClient::show_transcript(const Json& messages) {
  std::vector<const Json*> shown;
  for (const Json& m : messages) {
    std::string role = json_text::get_string(m, "role");
    if ((role == "user" || role == "assistant") && !text::strip(json_text::get_string(m, "content")).empty())
      shown.push_back(&m);
  }
  size_t from = shown.size() > TRANSCRIPT_MESSAGES ? shown.size() - TRANSCRIPT_MESSAGES : 0;
  for (size_t i = from; i < shown.size(); ++i) {
    const Json& m = *shown[i];
    std::string who = json_text::get_string(m, "role") == "user" ? "you" : "assistant";
    renderer_.print("[" + text::py_str(m.value("id", Json(nullptr))) + "] " + who + ": " +
                    first_line(json_text::get_string(m, "content"), TRANSCRIPT_CHARS));
  }
}

int ChatClient::run_turn(const std::string& message) {
  std::string turn_id = ids::hex32();
  last_turn_id_ = turn_id;
  Json params = {{"sessionId", session_id_}, {"message", message}, {"turnId", turn_id}};
  if (choice_.model) params["model"] = *choice_.model;
  params["provider"] = choice_.vendor;
  if (workspace_) params["workspacePath"] = *workspace_;
  if (mode_ == TurnMode::Max) params["maxMode"] = true;
  if (mode_ == TurnMode::Ask) params["askMode"] = true;
  if (mode_ == TurnMode::Flash) params["flashMode"] = true;

  renderer_.begin_turn();
  int64_t id = backend_->send_request("chat/prompt", params);
  auto answer = wait_answer(id, turn_id);
  if (!answer) throw QuitRequested{};
  if (const Json* err = json_text::find(*answer, "error"); err && err->is_object()) {
    std::string text = json_text::get_string(*err, "message");
    if (text != renderer_.turn_error()) renderer_.note("Error: " + text, Tone::Bad);
    return EXIT_FAILED;
  }
  const Json result = json_text::get_object(*answer, "result");
  renderer_.finish_reply(json_text::get_string(result, "message"));
  return json_text::get_string(result, "stopReason") == "interrupted" ? EXIT_INTERRUPTED : EXIT_OK;
}

void ChatClient::interactive_loop() {
  std::string where = choice_.model ? *choice_.model + " (" + label(choice_.vendor) + ")" : label(choice_.vendor);
  renderer_.note("tolva-chat: " + where + ". Type /help for commands; Ctrl-C stops a reply, twice quits.", Tone::Dim);
  int idle_presses = 0;
  while (!quit_) {
    auto r = input_.read("> ", true);
    if (r.status == LineInput::Status::End) break;
    if (r.status == LineInput::Status::Interrupted) {
      ctrl_c::take();
      if (++idle_presses >= 2) break;
      renderer_.note("(Ctrl-C again, or /quit, leaves)", Tone::Dim);
      continue;
    }
    idle_presses = 0;
    ParsedLine line = parse_line(r.text);
    switch (line.kind) {
      case ParsedLine::Kind::Empty:
        break;
      case ParsedLine::Kind::Error:
        renderer_.note(line.text, Tone::Bad);
        break;
      case ParsedLine::Kind::Command:
        run_command(line.command);
        break;
      case ParsedLine::Kind::Prompt:
        run_turn(line.text);
        break;
    }
  }
}

void ChatClient::run_command(const Command& c) {
  try {
    switch (c.kind) {
      case Command::Kind::Help:
        for (const auto& l : text::splitlines(commands_help())) renderer_.print(l);
        break;
      case Command::Kind::Quit:
        quit_ = true;
        break;
      case Command::Kind::Sessions:
        show_sessions();
        break;
      case Command::Kind::New:
        if (switch_to(call("session/new", new_session_params()), ""))
          renderer_.note("New session " + session_id_, Tone::Accent);
        break;
      case Command::Kind::Resume: {
        Json loaded;
        try {
          loaded = call("session/load", Json{{"sessionId", c.arg}});
        } catch (const host::RpcError&) {
          // A unique start of a listed id is enough.
          std::vector<std::string> matches;
          for (const Json& s : json_text::get_array(call("session/list", Json::object()), "sessions")) {
            std::string sid = json_text::get_string(s, "id");
            if (sid.rfind(c.arg, 0) == 0) matches.push_back(sid);
          }
          if (matches.size() != 1) throw;
          loaded = call("session/load", Json{{"sessionId", matches[0]}});
        }
        if (switch_to(loaded, "Resumed session")) {
          adopt_session_workspace(session_);
          renderer_.note(workspace_line(workspace_, session_), Tone::Dim);
        }
        break;
      }
      case Command::Kind::Branch:
        switch_to(call("session/branch", Json{{"sessionId", session_id_}, {"fromMessageId", c.message_id}}),
                  "Branched into session");
        break;
      case Command::Kind::Fork:
        switch_to(call("session/fork", Json{{"sessionId", session_id_}}), "Forked into session");
        break;
      case Command::Kind::Model: {
        ModelChoice previous = choice_;
        choice_ = choose_model(c.arg, c.provider);
        if (auto missing = check_choice(HintPlace::Chat)) {
          choice_ = previous;
          renderer_.note(*missing, Tone::Bad);
          break;
        }
        // Like the application's composer: the choice is remembered for next time.
        call("composer/set-selection", Json{{"model", *choice_.model}, {"provider", choice_.vendor}});
        renderer_.note("Model: " + *choice_.model + " (" + label(choice_.vendor) + ")", Tone::Accent);
        break;
      }
      case Command::Kind::Undo:
        undo_last_turn();
        break;
      case Command::Kind::Mode:
        mode_ = c.mode;
        renderer_.note(std::string("Mode: ") + turn_mode_name(mode_), Tone::Accent);
        break;
      case Command::Kind::Workspace: {
        if (c.managed) {
          // Only a new session gets a folder of its own from the backend.
          workspace_.reset();
          if (switch_to(call("session/new", new_session_params()), ""))
            renderer_.note("New session " + session_id_ + ". " + workspace_line(workspace_, session_), Tone::Accent);
          break;
        }
        std::string dir = c.arg;
        if (dir == "~" || dir.rfind("~/", 0) == 0) {
          if (auto home = env_("HOME")) dir = *home + dir.substr(1);
        }
        std::filesystem::path p = std::filesystem::absolute(dir).lexically_normal();
        std::error_code ec;
        if (!std::filesystem::is_directory(p, ec)) {
          renderer_.note("Not a folder: " + p.string(), Tone::Bad);
          break;
        }
        workspace_ = p.string();
        renderer_.note("Workspace: " + *workspace_, Tone::Accent);
        break;
      }
    }
  } catch (const host::RpcError& e) {
    renderer_.note(std::string("Error: ") + e.what(), Tone::Bad);
  }
}

void ChatClient::undo_last_turn() {
  // The backend restores a turn's checkpoint through its clean-up method, which only a
  // backend that keeps checkpoints offers.
  const Json capabilities = json_text::get_object(initialized_, "capabilities");
  const Json* checkpoints = json_text::find(capabilities, "checkpoints");
  if (!checkpoints || !text::truthy(*checkpoints)) {
    renderer_.note("Undo needs checkpoints, which this backend does not keep yet.", Tone::Dim);
    return;
  }
  if (last_turn_id_.empty()) {
    renderer_.note("No turn of this session to undo yet.", Tone::Dim);
    return;
  }
  const char* question = "Restore the workspace to before the last turn? [y] yes  [n] no: ";
  if (!input_.editing()) renderer_.note(question);
  auto r = input_.read_key(question);
  if (r.status != LineInput::Status::Line || text::lower(text::strip(r.text)) != "y") {
    renderer_.note("Nothing was restored.", Tone::Dim);
    return;
  }
  call("chat/cleanup_failed_turn", Json{{"sessionId", session_id_}, {"turnId", last_turn_id_}});
  renderer_.note("Restored the workspace to before turn " + last_turn_id_ + ".", Tone::Accent);
}

void ChatClient::show_sessions() {
  Json sessions = json_text::get_array(call("session/list", Json::object()), "sessions");
  if (sessions.empty()) {
    renderer_.print("No saved sessions yet.");
    return;
  }
  for (const Json& s : sessions) {
    std::string id = json_text::get_string(s, "id");
    std::string title = json_text::get_string(s, "title");
    int64_t count = json_text::get_int(s, "messageCount");
    renderer_.print(std::string(id == session_id_ ? "* " : "  ") + id + "  " + first_line(title, 60) + "  (" +
                    std::to_string(count) + (count == 1 ? " message)" : " messages)"));
  }
}

}  // namespace tolva::chat
