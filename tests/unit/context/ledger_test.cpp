// The ledger's caps, parser, rendering and transcript, and the turn-end update.
#include "context/ledger.h"

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "platform/text.h"

namespace tolva::context::test {
namespace {

// Compared byte for byte, so the order of the keys and the blank after each colon and comma are
// part of the expectation.
constexpr const char* EMPTY_LEDGER_TEXT =
    "{\"task\": {\"goal\": \"\", \"constraints\": []}, \"decisions\": [], \"open_threads\": [], "
    "\"failure_memory\": [], \"file_map\": []}";

TEST(Ledger, EmptyLedgerTextAndRendering) {
  EXPECT_EQ(ledger_text(empty_ledger()), EMPTY_LEDGER_TEXT);
  EXPECT_EQ(render_ledger(empty_ledger()), "## Active Task\n(not established yet)");
  // Input that isn't an object gives the empty ledger instead of an error, so a malformed value
  // can't break the code that reads the fields afterwards.
  EXPECT_EQ(ledger_text(enforce_caps(Json::array({1}))), EMPTY_LEDGER_TEXT);
}

TEST(Ledger, CapsCoerceEveryField) {
  Json decisions = Json::array();
  for (int i = 0; i < 15; ++i) decisions.push_back({{"decision", "d" + std::to_string(i)}, {"rationale", "r"}});
  decisions[1] = {{"decision", "  "}, {"rationale", "dropped: no decision"}};
  decisions[2] = {{"decision", "long"}, {"rationale", std::string(400, 'x')}, {"extra", 1}};
  Json constraints = Json::array();
  for (int i = 0; i < 10; ++i) constraints.push_back(i == 2 ? "" : "c" + std::to_string(i));
  Json raw = {{"task", {{"goal", std::string(700, 'g')}, {"constraints", constraints}}},
              {"decisions", decisions},
              {"open_threads", Json::array({{{"question", "q"}, {"blocking", "false"}}, {{"question", "p"}}, "junk"})},
              {"file_map", Json::array({{{"path", 42}, {"note", nullptr}}})}};
  Json ledger = enforce_caps(raw);
  // The ellipsis counts towards the limit: 599 characters of the goal are kept and the mark is the
  // 600th.
  EXPECT_EQ(text::cp_len(ledger["task"]["goal"].get<std::string>()), 600u);
  EXPECT_TRUE(ledger["task"]["goal"].get<std::string>().ends_with("\u2026"));
  EXPECT_EQ(ledger["task"]["constraints"].size(), 7u);
  // The blank decision is removed without using up one of the ten places, so the list is d0,
  // "long" and d3 to d10.
  ASSERT_EQ(ledger["decisions"].size(), 10u);
  EXPECT_EQ(ledger["decisions"][0]["decision"], "d0");
  EXPECT_EQ(ledger["decisions"][1]["decision"], "long");
  EXPECT_EQ(ledger["decisions"][1]["rationale"], std::string(299, 'x') + "\u2026");
  EXPECT_FALSE(ledger["decisions"][1].contains("extra"));
  EXPECT_EQ(ledger["decisions"][9]["decision"], "d10");
  // A non-empty string counts as true, even the text "false", and a missing flag counts as false.
  // The entry that isn't an object is dropped.
  EXPECT_EQ(ledger["open_threads"], Json::parse(R"([{"question":"q","blocking":true},{"question":"p","blocking":false}])"));
  // A number becomes its text and a null note becomes an empty one, so the entry stays instead of
  // being dropped.
  EXPECT_EQ(ledger["file_map"], Json::parse(R"([{"path":"42","note":""}])"));
  // A section missing from the input comes back as an empty array, so readers needn't test for it.
  EXPECT_EQ(ledger["failure_memory"], Json::array());
}

// The object may stand in a fence, between prose or alone. Replies without braces, with the braces
// in the wrong order or with invalid JSON between them give no ledger, which the update treats as
// a failed attempt.
TEST(Ledger, ParserFindsTheObjectInFencesAndProse) {
  struct Case {
    const char* reply;
    const char* goal;  // nullptr: no ledger
  };
  const Case cases[] = {
      {"```json\n{\"task\": {\"goal\": \"fenced\"}}\n```", "fenced"},
      {"Here you go:\n```json\n{\"task\": {\"goal\": \"amid prose\"}}\n```\nDone.", "amid prose"},
      {"  {\"task\": {\"goal\": \"bare\"}}  ", "bare"},
      {"no json here", nullptr},
      {"} backwards {", nullptr},
      {"[1, 2]", nullptr},
      {"{not json}", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto ledger = parse_ledger(c.reply);
    if (!c.goal) {
      EXPECT_FALSE(ledger) << c.reply;
      continue;
    }
    ASSERT_TRUE(ledger) << c.reply;
    EXPECT_EQ((*ledger)["task"]["goal"], c.goal);
  }
}

TEST(Ledger, RenderingListsEverySection) {
  // Passing the input through enforce_caps first fills in the fields left out here, such as the
  // second decision's rationale. The renderer prints the dash only when there is text to follow
  // it, and the file with an empty note shows just its path.
  Json ledger = enforce_caps(Json::parse(R"({
    "task": {"goal": "Build the parser", "constraints": ["no regex"]},
    "decisions": [{"decision": "use PCRE2", "rationale": "fast"}, {"decision": "plain"}],
    "open_threads": [{"question": "q", "blocking": true}, {"question": "later"}],
    "failure_memory": [{"attempt": "std::regex", "lesson": "too slow"}],
    "file_map": [{"path": "src/a.cpp", "note": ""}]})"));
  EXPECT_EQ(render_ledger(ledger),
            "## Active Task\nBuild the parser\nConstraints:\n- no regex\n\n## Decisions\n- use PCRE2 \u2014 fast\n- "
            "plain\n\n## Open Threads\n- [blocking] q\n- later\n\n## Known Failures (do not repeat)\n- std::regex "
            "\u2014 too slow\n\n## File Map\n- src/a.cpp");
}

class LedgerStoreTest : public ContextTest {
 protected:
  // A turn is two messages, so one folded turn counts as two folded messages. The reply length
  // controls how close the session comes to the start threshold; 40000 characters are about 10000
  // tokens.
  void add_turn(const std::string& turn, size_t reply_chars) {
    add("user", "question of " + turn, turn);
    add("assistant", std::string(reply_chars, 'r'), turn);
  }
  // The request's last item holds the ledger and the transcript. An index beyond the recorded
  // calls throws and fails the test.
  std::string sent_user_text(size_t call) {
    return json_text::get_string(provider->calls().at(call).items.back(), "content");
  }
};

TEST_F(LedgerStoreTest, TranscriptFormsWithAndWithoutBudget) {
  add("user", "  please read  ", "t1");
  add("assistant", "", "t1", Json::array({call_item("c1", "read_file", "{\"path\": \"a.txt\"}")}));
  add("tool", std::string(2000, 'x'), "t1", nullptr, std::string("c1"), std::string("read_file"));
  auto messages = store->get_session(session_id).messages;
  // With a large budget the tool result stays whole. The user text is trimmed, and an assistant
  // message with no content adds just its call line, not an empty line of its own.
  EXPECT_EQ(serialize_turn_events(messages, 100000),
            "user: please read\nassistant called: read_file({\"path\": \"a.txt\"})\ntool [read_file]: " +
                std::string(2000, 'x'));
  // Without a budget each text is cut at 1500 characters and the marker closes it; unlike the fold
  // caps, no tail is kept.
  EXPECT_EQ(serialize_turn_events(messages, std::nullopt),
            "user: please read\nassistant called: read_file({\"path\": \"a.txt\"})\ntool [read_file]: " +
                std::string(1500, 'x') + " \u2026[truncated 500 chars]");
  // A hundred copies of the tool message make lines of about 1540 characters, some 154000 in all.
  // That is over the limit of 120000 for the whole transcript, so its middle is cut out, with the
  // marker added on top of the limit.
  std::vector<store::MessageRecord> huge(100, messages[2]);
  std::string elided = serialize_turn_events(huge, std::nullopt);
  EXPECT_EQ(text::cp_len(elided), 120000u + text::cp_len("\n\u2026[middle elided]\u2026\n"));
}

TEST_F(LedgerStoreTest, FoldsTheTurnsBeyondTheKeepWindow) {
  add_turn("t1", 40000);
  add_turn("t2", 40000);
  add_turn("t3", 40000);
  // The umlaut arrives as a JSON escape inside a fenced reply. It has to be decoded, because both
  // the stored ledger and the summary are expected to hold the character itself.
  provider->then_text("```json\n{\"task\": {\"goal\": \"B\\u00fcild\"}, \"decisions\": []}\n```");
  // Nothing is forced here: three turns of 40000 characters are enough to pass the default start
  // threshold. The newest two turns are kept, so only t1 goes into the request.
  auto done = update_ledger_at_turn_end(*store, session_id, access(), false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->folded_turns, 1);
  EXPECT_EQ(done->folded_messages, 2);
  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instructions, std::string(LEDGER_SYSTEM));
  std::string sent = sent_user_text(0);
  EXPECT_TRUE(sent.starts_with(std::string("CURRENT LEDGER:\n") + EMPTY_LEDGER_TEXT + "\n\nNEWLY COMPLETED TURN(S):\n"
                                                                                     "user: question of t1\n"));
  EXPECT_TRUE(sent.ends_with("\n\nReturn the updated ledger JSON."));
  EXPECT_EQ(sent.find("question of t2"), std::string::npos);

  auto messages = store->get_session(session_id).messages;
  // The cutoff is the last message of the folded turn. It marks where the next update begins, so
  // placing it further on would lose messages that no ledger has covered.
  EXPECT_EQ(store->get_context_summary(session_id).compacted_through_id, messages[1].id);
  EXPECT_EQ(*store->get_context_ledger(session_id),
            "{\"task\": {\"goal\": \"B\u00fcild\", \"constraints\": []}, \"decisions\": [], \"open_threads\": [], "
            "\"failure_memory\": [], \"file_map\": []}");
  // The summary is the rendered form of the same ledger, and sections without entries don't appear
  // in it.
  EXPECT_EQ(store->get_context_summary(session_id).summary, "## Active Task\nB\u00fcild");

  // The next update starts from the stored ledger, with its characters as they are.
  add_turn("t4", 10);
  // An empty object is a valid reply. It is enough here, since the interest lies in what the
  // request contains.
  provider->then_text("{}");
  ASSERT_TRUE(update_ledger_at_turn_end(*store, session_id, access(), true));
  EXPECT_NE(sent_user_text(1).find("\"goal\": \"B\u00fcild\""), std::string::npos);
}

TEST_F(LedgerStoreTest, GatesAndFailuresLeaveEverythingAsItWas) {
  add_turn("t1", 40000);
  add_turn("t2", 40000);
  EXPECT_FALSE(update_ledger_at_turn_end(*store, session_id, access(), true));  // two turns: none to fold
  // The third turn makes t1 available for folding, so from here on a refusal comes from another
  // gate and not from the number of turns.
  add_turn("t3", 10);
  store->set_setting("context.ledger_start_tokens", 100000);
  // About 20000 tokens lie below the raised start of 100000, so the update stops before it calls
  // the provider. The forced attempts below pass this gate.
  EXPECT_FALSE(update_ledger_at_turn_end(*store, session_id, access(), false));
  EXPECT_EQ(provider->call_count(), 0u);
  const std::string before = session_state();

  // A reply without a ledger is asked for again, and after the third the update gives up. With
  // fewer scripted replies the attempts would end for another reason.
  provider->then_text("no json here").then_text("no json here").then_text("no json here");
  EXPECT_FALSE(update_ledger_at_turn_end(*store, session_id, access(), true));
  EXPECT_EQ(provider->call_count(), 3u);
  AuxAccess stopped = access();
  stopped.interrupt_check = [] { return true; };
  // A usable reply is waiting, so it is the interrupt that prevents the update and not a lack of
  // answers.
  provider->then_text("{}");
  EXPECT_FALSE(update_ledger_at_turn_end(*store, session_id, stopped, true));
  // Summary, cutoff, ledger and messages must all be as before; a partly written update would show
  // up here.
  EXPECT_EQ(session_state(), before);
}

TEST_F(LedgerStoreTest, AStoredLedgerThatIsNotJsonFailsTheUpdate) {
  add_turn("t1", 10);
  add_turn("t2", 10);
  add_turn("t3", 10);
  store->set_context_ledger(session_id, "{broken", "## Active Task", std::nullopt);
  // The update must not treat a damaged ledger as an empty one, since a successful fold would then
  // replace it. The force takes the size gate out of the way, so the stored text is really read.
  EXPECT_THROW(update_ledger_at_turn_end(*store, session_id, access(), true), std::exception);
}

}  // namespace
}  // namespace tolva::context::test
