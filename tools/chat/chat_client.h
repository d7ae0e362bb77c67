// The terminal client's session with one tolva-backend child: starts and initialises
// it, opens or resumes a session, checks credentials, then runs one prompt (-p) or a
// loop of typed lines: turns with their streamed events, the backend's questions
// answered at the prompt, Ctrl-C to stop a turn, and the client's slash commands.
// Threading: everything runs on the calling thread; the connection's reader thread
// only queues frames.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend_connection.h"
#include "commands.h"
#include "credentials.h"
#include "line_input.h"
#include "options.h"
#include "renderer.h"

namespace tolva::chat {

// Exit statuses of tolva-chat.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;       // a turn failed, or the backend could not be used
inline constexpr int EXIT_USAGE = 2;        // bad command line, or no credentials for a -p run
inline constexpr int EXIT_INTERRUPTED = 130;

// How the client talks to the person in front of it.
struct ConsoleConfig {
  bool color = false;           // stdout is a terminal that takes colours
  bool stdout_terminal = false;  // stream the reply; otherwise notes go to stderr
  bool stdin_terminal = false;  // use the line editor
  size_t width = 0;             // columns of the terminal on stdout; 0 when unknown
};

class ChatClient {
 public:
  ChatClient(Options options, ConsoleConfig console);
  ~ChatClient();

  // Runs until the prompt's turn ends (-p), /quit, end of input or a second Ctrl-C;
  // returns the exit status. The backend child is shut down before it returns.
  int run();

 private:
  // Sends a request and handles everything else that arrives until its answer; an
  // error answer is thrown as host::RpcError.
  Json call(const std::string& method, const Json& params);
  // Waits for the answer with this id while dispatching events; nullopt when the user
  // pressed Ctrl-C twice (the client then quits).
  std::optional<Json> wait_answer(int64_t id, const std::string& turn_id);
  void dispatch(const Incoming& in);
  void answer_backend_request(const Json& frame);

  bool start();
  std::optional<std::string> read_setting(const std::string& key);
  BackendFacts read_facts();
  std::optional<std::string> check_choice(HintPlace place);
  // Loads the session of --resume or --continue (none: a new one is started); false
  // (after saying why) when it cannot be loaded.
  bool load_resumed(std::optional<Json>& resumed);
  // The id the person picks from this workspace's sessions; nullopt for a new session.
  std::optional<std::string> pick_session(const std::vector<Json>& sessions);
  void adopt_session_workspace(const Json& session);
  bool is_inside_data_dir(const std::string& path) const;
  // Options, else the resumed session's, else the composer's, else the backend's.
  void choose_model_at_start(const std::optional<Json>& resumed);
  int run_turn(const std::string& message);
  void interactive_loop();
  void run_command(const Command& command);
  void show_sessions();
  // /undo: the last turn's checkpoint restored, once the person agreed.
  void undo_last_turn();
  bool switch_to(const Json& loaded, const std::string& how);
  void show_transcript(const Json& messages);
  Json new_session_params() const;

  Options options_;
  ConsoleConfig console_;
  Renderer renderer_;
  LineInput input_;
  std::unique_ptr<BackendConnection> backend_;
  EnvLookup env_ = process_env();

  Json initialized_ = Json::object();  // the answer to initialize
  std::string session_id_;
  Json session_ = Json::object();      // the current session's record
  std::string last_turn_id_;           // the last turn this client started
  ModelChoice choice_;
  TurnMode mode_ = TurnMode::Off;
  std::optional<std::string> workspace_;
  BackendFacts facts_;
  Json defaults_ = Json::object();  // the backend's default provider and model
  bool quit_ = false;
};

// Where tolva-backend is: the option, else next to this executable.
std::string backend_path(const Options& options);

}  // namespace tolva::chat
