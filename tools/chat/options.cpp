/*
 * Turns the argument strings into Options, or into the first error met. parse_options() goes
 * through them once from left to right: flags are matched whole, then options with a value, which
 * comes from after "=" or from the next argument. A repeated option overwrites its earlier value.
 * Conflicts between options are checked after the loop, so their order on the command line does
 * not matter. The other functions name turn modes, build the usage text and explain why a
 * workspace is refused.
 */
#include "options.h"

#include <algorithm>
#include <filesystem>

#include "platform/text.h"
#include "providers/catalogue.h"
#include "workspace_sessions.h"

namespace tolva::chat {
namespace {

// Works on the text alone: the folder need not exist and symbolic links are not resolved. "../x"
// against "/a/b" gives "/a/x".
std::string absolute_from(const std::string& path, const std::string& cwd) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  return p.lexically_normal().string();
}

// Shared by the usage text and the unknown provider message, so both follow the provider table.
std::string supported_list() {
  std::vector<std::string> names(providers::SUPPORTED_PROVIDERS.begin(), providers::SUPPORTED_PROVIDERS.end());
  return text::join(names, ", ");
}

}  // namespace

std::optional<TurnMode> parse_turn_mode(const std::string& name) {
  std::string n = text::lower(text::strip(name));
  if (n == "off") return TurnMode::Off;
  if (n == "max") return TurnMode::Max;
  if (n == "ask") return TurnMode::Ask;
  if (n == "flash") return TurnMode::Flash;
  return std::nullopt;
}

// Gives the spelling parse_turn_mode() accepts, so a name can be read back. Off leaves the switch
// for the final return, which also covers a value outside the enum.
const char* turn_mode_name(TurnMode mode) {
  switch (mode) {
    case TurnMode::Max: return "max";
    case TurnMode::Ask: return "ask";
    case TurnMode::Flash: return "flash";
    case TurnMode::Off: break;
  }
  return "off";
}

ParseResult parse_options(const std::vector<std::string>& args, const std::string& cwd) {
  ParseResult r;
  bool managed = false;
  // Returns a copy of r, which still holds the options read before the error; callers must look at
  // error first.
  auto fail = [&](std::string message) {
    r.error = std::move(message);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on, so a mistake later on the line is reported instead of the help.
      r.options.help = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      r.options.verbose = true;
      continue;
    }
    if (arg == "--managed" || arg == "--continue") {
      (arg == "--managed" ? managed : r.options.continue_last) = true;
      continue;
    }
    // An id is optional: without one the client offers this workspace's sessions.
    if (arg == "--resume" && (i + 1 >= args.size() || args[i + 1].rfind("-", 0) == 0)) {
      // A next argument that begins with "-" is taken for another option. An id of that form has
      // to be given as --resume=ID.
      r.options.pick_resume = true;
      continue;
    }
    std::optional<std::string> inline_value;
    // Splits at the first "=", so --prompt=a=b gives "a=b". The short form is not split: "-p=x"
    // stays whole and is refused as unknown.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    static const std::vector<std::string> with_value = {"-p",         "--prompt",   "--resume",  "--workspace",
                                                        "--model",    "--provider", "--data-dir", "--backend",
                                                        "--mode"};
    // A flag with a value, such as --verbose=1, ends here too, because the flags above match whole
    // arguments. The message quotes args[i] to show it as typed.
    if (std::find(with_value.begin(), with_value.end(), arg) == with_value.end())
      return fail("unknown option: " + args[i]);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
      // Steps past the value so that the loop does not read it as an option. It may begin with
      // "-": "-p -x" makes "-x" the prompt.
      value = args[++i];
    }
    // A prompt keeps its text as typed; every other value is a name or a path.
    if (arg != "-p" && arg != "--prompt") value = text::strip(value);
    // Tests a stripped copy, so a prompt of blanks is refused although prompts are otherwise kept
    // untouched.
    if (text::strip(value).empty()) return fail("option " + arg + " needs a non-empty value");

    if (arg == "-p" || arg == "--prompt") {
      r.options.prompt = value;
    } else if (arg == "--resume") {
      r.options.resume = value;
    } else if (arg == "--workspace") {
      r.options.workspace = absolute_from(value, cwd);
      r.options.workspace_named = true;
    } else if (arg == "--model") {
      r.options.model = value;
    } else if (arg == "--provider") {
      std::string vendor = text::lower(value);
      if (!providers::is_supported_provider(vendor))
        return fail("unknown provider: " + value + " (one of: " + supported_list() + ")");
      // Stored in lower case, while the message above quotes the value as typed.
      r.options.provider = vendor;
    } else if (arg == "--data-dir") {
      r.options.data_dir = absolute_from(value, cwd);
    } else if (arg == "--backend") {
      r.options.backend = absolute_from(value, cwd);
    } else if (arg == "--mode") {
      auto mode = parse_turn_mode(value);
      if (!mode) return fail("unknown mode: " + value + " (one of: max, ask, flash, off)");
      r.options.mode = *mode;
    }
  }
  if (managed && r.options.workspace_named) return fail("--managed and --workspace cannot be used together");
  // Both forms of --resume count as one, so the sum passes 1 just when --continue is given with
  // either.
  if (int(r.options.continue_last) + int(r.options.pick_resume || r.options.resume.has_value()) > 1)
    return fail("--continue and --resume cannot be used together");
  // Leaves the workspace unset with --managed. An empty cwd, which main() passes when the current
  // folder cannot be read, becomes "/" here.
  if (!managed && !r.options.workspace_named) r.options.workspace = absolute_from(cwd, "/");
  return r;
}

std::optional<std::string> unnamed_workspace_refusal(const std::string& workspace,
                                                     const std::optional<std::string>& home) {
  std::string what;
  // The root is tested first, so a home folder of / is described as the root. An empty home is not
  // compared at all.
  if (same_folder(workspace, "/")) what = "the root folder /";
  else if (home && !home->empty() && same_folder(workspace, *home)) what = "your home folder";
  else return std::nullopt;
  return "Not letting tools write in " + what + ": using a managed folder (--workspace " + workspace +
         " works there anyway).";
}

std::string usage_text() {
  return "Usage: tolva-chat [options]\n"
         "\n"
         "A terminal client for the Tolva backend: type prompts, see the reply stream in.\n"
         "\n"
         "Options:\n"
         "  -p, --prompt TEXT   run one turn with TEXT, print the reply and exit\n"
         "  --resume [ID]       continue the session ID, or pick one of this folder's sessions\n"
         "  --continue          continue the most recent session of this folder\n"
         "  --workspace DIR     the folder the agent works in (default: the current folder)\n"
         "  --managed           work in a folder the backend keeps for the session instead\n"
         "  --model NAME        model to use (with --provider local: the server's model)\n"
         "  --provider NAME     one of: " +
         supported_list() +
         "\n"
         "  --mode MODE         max, ask, flash or off (default off)\n"
         "  --data-dir DIR      state folder (default $TOLVA_DATA_DIR, else ~/.tolva)\n"
         "  --backend PATH      tolva-backend to start (default: next to tolva-chat)\n"
         "  -v, --verbose       show whole tool outputs, and the backend's log lines on stderr\n"
         "  -h, --help          show this text\n"
         "\n"
         "Keys come from the usual variables (OPENAI_API_KEY, ANTHROPIC_API_KEY, ...).\n"
         "A local OpenAI-compatible server: LOCAL_BASE_URL=http://127.0.0.1:8080/v1 and\n"
         "--provider local --model NAME.\n"
         "\n"
         "In the chat, type /help for the client's commands.\n";
}

}  // namespace tolva::chat
