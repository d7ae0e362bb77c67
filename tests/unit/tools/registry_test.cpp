// The tool registry: dispatch and its error texts, result encoding, the metadata the
// loop reads, definitions and statuses, and the argument helpers.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/json_text.h"
#include "platform/text.h"
#include "providers/provider.h"
#include "tools/tool_registry.h"

namespace tolva::tools {
namespace {

// ASSERT_TRUE cannot be used in a function that returns a value. A parse failure is therefore
// recorded with the offending text and a null value is returned, avoiding access to an empty
// optional.
Json parsed(const std::string& text) {
  auto value = json_text::parse(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Json());
}

// Builds a registration with only name, description and handler set, leaving the rest at its
// defaults. Without a handler the tool returns its arguments under "echo", so a test can see what
// dispatch passed in.
ToolRegistration tool(const std::string& name, ToolHandler handler = nullptr) {
  if (!handler) handler = [](const Json& arguments, const ToolContext&) { return Json{{"echo", arguments}}; };
  return {.name = name, .description = "does " + name, .handler = std::move(handler)};
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    context_.address.session_id = "s1";
    registry_.register_tool(tool("echo"));
  }
  // Goes through the dispatched text and back, so each test using it also exercises the result
  // encoding.
  Json call(const std::string& name, const std::optional<std::string>& arguments) {
    return parsed(registry_.dispatch(name, arguments, context_));
  }
  ToolRegistry registry_;
  ToolContext context_;
};

// Absent arguments and an empty text both reach the handler as an object, while the JSON text
// "null" is valid JSON of the wrong type and is rejected.
TEST_F(RegistryTest, ArgumentTextIsCheckedBeforeTheHandlerRuns) {
  struct Case {
    std::optional<std::string> arguments;
    std::string error;  // empty: the handler runs
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {R"({"a": 1})", ""},
      {"null", "Invalid arguments for echo: expected object"},
      {"[1]", "Invalid arguments for echo: expected object"},
      {"\"text\"", "Invalid arguments for echo: expected object"},
  };
  for (const auto& c : cases) {
    Json result = call("echo", c.arguments);
    if (c.error.empty()) {
      EXPECT_EQ(result["success"], true) << result.dump();
      EXPECT_TRUE(result["echo"].is_object());
      EXPECT_TRUE(result["durationMs"].is_number_integer());
    } else {
      // Whole-object equality shows that a call rejected before the handler carries no durationMs.
      EXPECT_EQ(result, (Json{{"success", false}, {"error", c.error}})) << result.dump();
    }
  }
  Json broken = call("echo", "{oops");
  EXPECT_EQ(broken["success"], false);
  // Only the prefix is compared because the rest is the parser's own message.
  EXPECT_TRUE(text::starts_with(broken["error"].get<std::string>(), "Invalid JSON arguments for echo: "));
  EXPECT_EQ(call("nope", "{}"), (Json{{"success", false}, {"error", "Unknown tool: nope"}}));
}

// The default for success depends on whether an "error" key is present, not on its value: null and
// "" both give false. A success set by the handler stays, even beside an error.
TEST_F(RegistryTest, SuccessAndDurationAreAddedUnlessTheHandlerSetThem) {
  struct Case {
    Json handler_result;
    Json expected;  // without durationMs
  };
  const Case cases[] = {
      {Json{{"value", 1}}, Json{{"value", 1}, {"success", true}}},
      {Json{{"error", nullptr}}, Json{{"error", nullptr}, {"success", false}}},
      {Json{{"error", ""}}, Json{{"error", ""}, {"success", false}}},
      {Json{{"success", true}, {"error", "kept"}}, Json{{"success", true}, {"error", "kept"}}},
  };
  for (const auto& c : cases) {
    // Registering the same name again replaces the previous handler. It holds c by reference,
    // which is valid because the call happens within the same iteration.
    registry_.register_tool(tool("fixed", [&](const Json&, const ToolContext&) { return c.handler_result; }));
    Json result = call("fixed", "{}");
    ASSERT_TRUE(result.contains("durationMs"));
    // The duration varies from run to run, so it is checked for presence and removed before the
    // exact comparison.
    result.erase("durationMs");
    Json expected = c.expected;
    // durationMs is added before success, so success (when added) comes last.
    EXPECT_EQ(result.dump(), expected.dump());
  }
  registry_.register_tool(tool("timed", [](const Json&, const ToolContext&) { return Json{{"durationMs", 7}}; }));
  // The handler's own 7 must survive instead of being overwritten by the measured time.
  EXPECT_EQ(call("timed", "{}")["durationMs"], 7);
}

TEST_F(RegistryTest, HandlerFailuresBecomeKindColonMessage) {
  struct Case {
    std::function<void()> raise;
    std::string error;
  };
  const Case cases[] = {
      {[] { throw ValueError("path is required"); }, "ValueError: path is required"},
      {[] { throw ToolCallInterrupted(); }, "ToolCallInterrupted: "},
      // Raised by a layer the tools do not include; the kind travels with the error.
      {[] { throw providers::ProviderConfigurationError("OpenAI API key is not configured"); },
       "ProviderConfigurationError: OpenAI API key is not configured"},
      {[] { throw std::runtime_error("boom"); }, "RuntimeError: boom"},
      {[] { throw 42; }, "Exception: "},
  };
  for (const auto& c : cases) {
    registry_.register_tool(tool("fails", [&](const Json&, const ToolContext&) -> Json {
      c.raise();
      return Json::object();
    }));
    Json result = call("fails", "{}");
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], c.error);
    // Unlike rejected arguments, a failure inside the handler is still timed.
    EXPECT_TRUE(result.contains("durationMs"));
  }
}

// A check that says no gives a "blocked" result, while a check that throws gives an ordinary
// failure. The three tools share one counter, so its final zero shows that no handler ran in
// either case.
TEST_F(RegistryTest, AvailabilityBlocksOrFails) {
  std::atomic<int> handler_calls{0};
  auto counting = [&](const Json&, const ToolContext&) {
    ++handler_calls;
    return Json::object();
  };
  auto blocked = tool("blocked", counting);
  blocked.availability_check = [](const ToolContext&) { return Availability{false, "needs a key"}; };
  registry_.register_tool(blocked);
  auto silent = tool("silent", counting);
  silent.availability_check = [](const ToolContext&) { return Availability{false, std::nullopt}; };
  registry_.register_tool(silent);
  auto broken = tool("broken", counting);
  broken.availability_check = [](const ToolContext&) -> Availability { throw std::runtime_error("probe"); };
  registry_.register_tool(broken);

  // The exact text also shows that a blocked call has no durationMs.
  EXPECT_EQ(call("blocked", "{}").dump(),
            R"({"success":false,"blocked":true,"error":"needs a key","tool":"blocked"})");
  // With no reason supplied, the error is built from the tool name.
  EXPECT_EQ(call("silent", "{}")["error"], "silent is unavailable");
  Json failed = call("broken", "{}");
  EXPECT_EQ(failed["error"], "RuntimeError: probe");
  EXPECT_FALSE(failed.contains("blocked"));
  EXPECT_TRUE(failed.contains("durationMs"));
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(RegistryTest, ResultTextKeepsUnicodeAndPythonSeparators) {
  registry_.register_tool(tool("uni", [](const Json&, const ToolContext&) {
    return Json{{"text", "héllo — ✓"}, {"n", 1.0}};
  }));
  // Calls dispatch directly because parsing would hide what is tested: a space after each comma
  // and colon, unescaped non-ASCII text, and 1.0 keeping its fraction. Checking both ends of the
  // text skips the varying duration.
  std::string out = registry_.dispatch("uni", "{}", context_);
  EXPECT_TRUE(text::starts_with(out, "{\"text\": \"héllo — ✓\", \"n\": 1.0, \"durationMs\": ")) << out;
  EXPECT_TRUE(text::ends_with(out, ", \"success\": true}")) << out;
}

TEST(ToolEncoding, OverBudgetTextBecomesTheTruncationEnvelope) {
  // The message alone fills the budget, so the JSON wrapped around it pushes the text over the
  // limit.
  std::string message(MAX_TOOL_RESULT_CHARS, 'x');
  std::string full = json_text::text(Json{{"success", false}, {"error", message}});
  Json envelope = parsed(encode_tool_error(message));
  EXPECT_EQ(envelope["success"], false);
  EXPECT_EQ(envelope["error"], "Tool result exceeded size limit and was truncated.");
  EXPECT_EQ(envelope["truncated"], true);
  // The text is plain ASCII, so its byte size equals its character count and substr cuts at the
  // same place.
  EXPECT_EQ(envelope["originalChars"], full.size());
  EXPECT_EQ(envelope["content"], full.substr(0, MAX_TOOL_RESULT_CHARS));

  // Characters, not bytes: 60,000 two-byte characters fit a 100,000 budget only
  // when counted as characters.
  std::string accented;
  for (int i = 0; i < 60000; ++i) accented += "é";
  // The encoded text is 7 characters of opening, 60,000 letters and 2 of closing, 60,009 in all,
  // which fits 60,010. Counted as bytes it would be 120,009 and be cut.
  EXPECT_EQ(parsed(encode_tool_result(Json{{"t", accented}}, 60010))["t"], accented);
  Json cut = parsed(encode_tool_result(Json{{"t", accented}}, 10));
  EXPECT_EQ(cut["content"], "{\"t\": \"ééé");  // 7 + 3 characters
  // Extra fields are appended after success and error.
  EXPECT_EQ(parsed(encode_tool_error("denied", Json{{"hint", "ask"}})).dump(),
            R"({"success":false,"error":"denied","hint":"ask"})");
}

TEST(ToolRegistryMetadata, DefaultsAndUnknownNames) {
  ToolRegistry registry;
  registry.register_tool({.name = "writer", .description = "w", .mutating = true, .category = "file"});
  registry.register_tool({.name = "reader", .description = "r", .category = "file"});
  registry.register_tool(
      {.name = "painter", .description = "p", .mutating = true, .category = "media", .parallel_safe = true});
  registry.register_tool({.name = "custom", .description = "c", .approval = "ask", .toolset = "extra"});

  // An unset approval follows the mutating flag: "ask" for writer, "never" for reader. The custom
  // tool is not mutating, yet its explicit "ask" is kept.
  EXPECT_EQ(registry.entry("writer")->approval, "ask");
  EXPECT_EQ(registry.entry("reader")->approval, "never");
  EXPECT_EQ(registry.entry("custom")->approval, "ask");
  // An unset toolset takes the category's name.
  EXPECT_EQ(registry.entry("reader")->toolset, "file");
  // Names come back sorted, not in registration order. Toolsets are also free of duplicates:
  // reader and writer together give a single "file".
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"custom", "painter", "reader", "writer"}));
  EXPECT_EQ(registry.toolsets(), (std::vector<std::string>{"extra", "file", "media"}));

  EXPECT_TRUE(registry.is_mutating("writer"));
  EXPECT_FALSE(registry.is_mutating("reader"));
  // An unknown name gets the cautious answers, mutating and not parallel-safe, while its budget is
  // reported as absent.
  EXPECT_TRUE(registry.is_mutating("missing"));
  EXPECT_TRUE(registry.is_parallel_safe("painter"));
  EXPECT_FALSE(registry.is_parallel_safe("missing"));
  EXPECT_EQ(registry.result_budget("reader"), MAX_TOOL_RESULT_CHARS);
  EXPECT_EQ(registry.result_budget("missing"), std::nullopt);
  // The count went up by one for each of the four registrations above.
  EXPECT_EQ(registry.generation(), 4u);
}

TEST(ToolRegistryMetadata, SubsetSharesEntriesAndForgetsTheRest) {
  ToolRegistry registry;
  registry.register_tool(tool("a"));
  registry.register_tool(tool("b"));
  // "ghost" is not registered and is skipped without an error.
  ToolRegistry child = registry.subset({"b", "ghost"});
  EXPECT_EQ(child.names(), (std::vector<std::string>{"b"}));
  // Pointer equality: the child refers to the same entry as the parent, not to a copy.
  EXPECT_EQ(child.entry("b"), registry.entry("b"));
  ToolContext context;
  EXPECT_EQ(parsed(child.dispatch("a", "{}", context))["error"], "Unknown tool: a");
}

TEST(ToolRegistryMetadata, DefinitionsAreSortedFilteredAndMemoized) {
  ToolRegistry registry;
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  registry.register_tool({.name = "zeta", .description = "z", .parameters = schema, .category = "web"});
  registry.register_tool({.name = "alpha", .description = "a", .parameters = schema, .category = "file"});

  auto all = registry.definitions();
  EXPECT_EQ(all->dump(),
            R"([{"type":"function","name":"alpha","description":"a","parameters":{"type":"object","properties":{}}},)"
            R"({"type":"function","name":"zeta","description":"z","parameters":{"type":"object","properties":{}}}])");
  // The same pointer, not just equal content, shows that the second call reused the stored list.
  EXPECT_EQ(registry.definitions().get(), all.get());

  // The first set admits and the second excludes, and exclusion wins: "file" is in both, so alpha
  // drops out and only zeta remains.
  auto web_only = registry.definitions(std::set<std::string>{"web", "file"}, std::set<std::string>{"file"});
  ASSERT_EQ(web_only->size(), 1u);
  EXPECT_EQ((*web_only)[0]["name"], "zeta");

  registry.register_tool({.name = "beta", .description = "b", .category = "file"});
  // A registration must invalidate the stored list; a stale one would still have two entries.
  EXPECT_EQ(registry.definitions()->size(), 3u);
}

TEST(ToolRegistryMetadata, StatusesRunChecksOnlyWithAContext) {
  ToolRegistry registry;
  registry.register_tool({.name = "plain", .description = "p", .mutating = true, .category = "terminal"});
  registry.register_tool({.name = "keyed",
                          .description = "k",
                          .category = "web",
                          .availability_check = [](const ToolContext& c) {
                            return Availability{c.keys.exa.has_value(), "EXA_API_KEY is not set"};
                          }});
  registry.register_tool(
      {.name = "probe", .description = "x", .availability_check = [](const ToolContext&) -> Availability {
         throw ValueError("bad config");
       }});

  Json without = registry.statuses();
  for (const auto& status : without) {
    // Checks need a context, so without one each tool is reported as available, including "probe",
    // whose check would throw.
    EXPECT_EQ(status["available"], true);
    EXPECT_TRUE(status["unavailableReason"].is_null());
  }
  ToolContext context;
  Json with = registry.statuses(&context);
  // Statuses are sorted by name, so the indexes below are keyed, plain and probe, and not the
  // order of registration. A default context has no exa key, which makes keyed unavailable.
  EXPECT_EQ(with[0].dump(),
            R"({"name":"keyed","category":"web","toolset":"web","mutating":false,"approval":"never",)"
            R"("available":false,"unavailableReason":"EXA_API_KEY is not set","resultBudget":100000})");
  EXPECT_EQ(with[1]["name"], "plain");
  EXPECT_EQ(with[1]["approval"], "ask");
  EXPECT_EQ(with[2]["available"], false);
  // A throwing check marks its own tool unavailable, with the kind and message as the reason, and
  // the other tools are still listed.
  EXPECT_EQ(with[2]["unavailableReason"], "ValueError: bad config");
}

TEST(ToolArguments, RequireAndOptionalStrings) {
  Json args = {{"path", "a.txt"}, {"blank", "  "}, {"empty", ""}, {"number", 3}};
  EXPECT_EQ(require_string(args, "path"), "a.txt");
  // Only a zero-length string counts as missing; blanks are accepted and returned untrimmed.
  EXPECT_EQ(require_string(args, "blank"), "  ");
  for (const char* key : {"empty", "number", "missing"}) {
    try {
      require_string(args, key);
      // Reached only when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << key;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(key) + " is required");
    }
  }
  // Unlike require_string, this trims, and it treats blank text or a value of another type as
  // absent instead of throwing.
  EXPECT_EQ(optional_string(Json(" x ")), "x");
  EXPECT_EQ(optional_string(Json(" \n")), std::nullopt);
  EXPECT_EQ(optional_string(Json(5)), std::nullopt);
  EXPECT_EQ(optional_string(Json(nullptr)), std::nullopt);
}

TEST(ToolArguments, ClampIntFollowsPythonInt) {
  // Expected values from python3: max(lo, min(hi, int(v))) with lo on any failure.
  struct Case {
    Json value;
    int64_t in_0_100;
    int64_t in_m10_10;
  };
  const Case cases[] = {
      {5, 5, 5},
      {5.9, 5, 5},
      {-5.9, 0, -5},
      {" 42 ", 42, 10},
      {"+7", 7, 7},
      {"-3", 0, -3},
      {"abc", 0, -10},
      {nullptr, 0, -10},
      {true, 1, 1},
      {"1_000", 100, 10},
      {"4.5", 0, -10},
      {1e30, 100, 10},
      {-1e30, 0, -10},
      {"99999999999999999999", 100, 10},
      {" -99999999999999999999", 0, -10},
      {"", 0, -10},
      {Json::array(), 0, -10},
  };
  for (const auto& c : cases) {
    // Numbers too large for int64_t must land on the limit matching their sign, so twenty nines
    // give 100 and not the failure value 0. Text such as "4.5" is not an integer and does yield
    // the lower limit, although the number 5.9 is truncated.
    EXPECT_EQ(clamp_int(c.value, 0, 100), c.in_0_100) << c.value.dump();
    EXPECT_EQ(clamp_int(c.value, -10, 10), c.in_m10_10) << c.value.dump();
  }
}

}  // namespace
}  // namespace tolva::tools
