// Process entry of tolva-chat: options, console detection, the client.
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "chat_client.h"
#include "line_input.h"
#include "options.h"

// Everything that can fail without an exception is settled before the try block; an error thrown
// while the client is built or runs ends as one stderr line and EXIT_FAILED.
int main(int argc, char** argv) {
  using namespace tolva::chat;
  // Takes just the character type from the environment. Number formatting stays in the C locale,
  // so "%.1f" in durations prints a point.
  std::setlocale(LC_CTYPE, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  // The error_code overload leaves cwd empty on failure instead of throwing outside the try block.
  std::string cwd = std::filesystem::current_path(ec).string();
  ParseResult parsed = parse_options(args, cwd);
  if (parsed.error) {
    std::fprintf(stderr, "tolva-chat: %s\n\n%s", parsed.error->c_str(), usage_text().c_str());
    return EXIT_USAGE;
  }
  if (parsed.options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return EXIT_OK;
  }
  ConsoleConfig console;
  console.stdout_terminal = ::isatty(1);
  console.stdin_terminal = ::isatty(0);
  // When the size cannot be read, the width keeps ConsoleConfig's default.
  if (winsize ws{}; console.stdout_terminal && ::ioctl(1, TIOCGWINSZ, &ws) == 0) console.width = ws.ws_col;
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  console.color = console.stdout_terminal && !(term && std::strcmp(term, "dumb") == 0) && !(no_color && *no_color);
  ctrl_c::install();
  try {
    ChatClient client(std::move(parsed.options), console);
    int status = client.run();
    std::fflush(nullptr);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolva-chat: %s\n", e.what());
    return EXIT_FAILED;
  }
}
