// What every provider promises, whatever its vendor, run over every row of the vendor
// table: a stop during a stalled stream ends the call with the vendor's cancel error
// and closes the transfer; an unreachable server gives its connection error; a
// stream split at any byte reads as the whole stream does. Each provider is built the
// way a turn builds it (create_provider), with its base address handed in through the
// injected environment, never the process's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "providers/anthropic_provider.h"
#include "providers/chat_completions.h"
#include "providers/error_classification.h"
#include "providers/openai_responses.h"
#include "providers/provider_factory.h"
#include "providers/vendors.h"
#include "providers/xai_responses.h"
#include "support/fake_chat_server.h"
#include "support/fake_messages_server.h"
#include "support/fake_responses_server.h"
#include "support/stop_probe.h"

namespace tolva::providers {
namespace {

using testing::ChatStream;
using testing::FakeHttpServer;
using testing::MessagesStream;
using testing::ResponsesStream;
using testing::ScriptedResponse;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* KEY = "contract-key-0123456789";
constexpr const char* REGION = "us-east-1";
constexpr const char* UNREACHABLE = "http://127.0.0.1:1";  // nothing listens on port 1

// What the recorded stream of a wire API reads as.
struct Expected {
  std::string content;
  std::string tool_name;
  std::string tool_arguments;
  std::optional<std::string> reasoning;  // where every vendor of the wire streams it alike
};

// One wire API's fake server, as the contract sees it.
class WireServer {
 public:
  virtual ~WireServer() = default;
  virtual FakeHttpServer& http() = 0;
  // What the vendor's base variable points at.
  virtual std::string base_url(const Vendor& vendor) const = 0;
  virtual void reply(const Vendor& vendor, std::vector<ScriptedResponse> responses) = 0;
  // First words, then silence until the client leaves.
  virtual ScriptedResponse stalled() const = 0;
  // Reasoning, text with multi-byte characters, and a tool call whose arguments stream
  // in pieces.
  virtual std::string recorded() const = 0;
  virtual Expected expected() const = 0;
};

class ResponsesWire : public WireServer {
 public:
  FakeHttpServer& http() override { return server_.http(); }
  std::string base_url(const Vendor&) const override { return server_.openai_base_url(); }
  void reply(const Vendor&, std::vector<ScriptedResponse> responses) override { server_.reply(std::move(responses)); }
  ScriptedResponse stalled() const override { return ResponsesStream().message("msg_1", {"first words"}).response(true); }
  std::string recorded() const override {
    return ResponsesStream()
        .reasoning("rs_1", {{"Plan"}, {"Act \xc3\xa9"}})
        .message("msg_1", {"Caf\xc3\xa9", " \xe2\x9c\x93"})
        .function_call("fc_1", "call_1", "read_file", {"{\"path\":", "\"b\"}"}, false)
        .completed(false)
        .body();
  }
  // OpenAI separates summary parts, xAI does not: no common reasoning text.
  Expected expected() const override { return {"Caf\xc3\xa9 \xe2\x9c\x93", "read_file", "{\"path\":\"b\"}", {}}; }

 private:
  testing::FakeResponsesServer server_;
};

class MessagesWire : public WireServer {
 public:
  FakeHttpServer& http() override { return server_.http(); }
  std::string base_url(const Vendor& vendor) const override {
    return vendor.address == AddressRule::Region ? server_.bedrock_base_url_template() : server_.anthropic_base_url();
  }
  void reply(const Vendor& vendor, std::vector<ScriptedResponse> responses) override {
    if (vendor.address == AddressRule::Region) {
      server_.reply_bedrock(REGION, std::move(responses));
    } else {
      server_.reply(std::move(responses));
    }
  }
  ScriptedResponse stalled() const override { return MessagesStream().text({"first words"}).response(true); }
  std::string recorded() const override {
    return MessagesStream()
        .thinking({"pl", "an \xc3\xa9"}, "sig")
        .text({"Caf\xc3\xa9", " \xe2\x9c\x93"})
        .tool_use("toolu_1", "read_file", {"{\"pa", "th\": \"d\xc3\xa9j\xc3\xa0\"", "}"})
        .stop("tool_use")
        .body();
  }
  Expected expected() const override {
    return {"Caf\xc3\xa9 \xe2\x9c\x93", "read_file", "{\"path\": \"d\xc3\xa9j\xc3\xa0\"}", "plan \xc3\xa9"};
  }

 private:
  testing::FakeMessagesServer server_;
};

class ChatWire : public WireServer {
 public:
  FakeHttpServer& http() override { return server_.http(); }
  // A caller-given address is the server root, which gets its /v1; a hosted vendor's
  // variable holds the whole API root.
  std::string base_url(const Vendor& vendor) const override {
    return vendor.address == AddressRule::Caller ? server_.root_url() : server_.api_root();
  }
  void reply(const Vendor&, std::vector<ScriptedResponse> responses) override { server_.reply(std::move(responses)); }
  ScriptedResponse stalled() const override { return ChatStream().content("first words").response(true); }
  std::string recorded() const override {
    return ChatStream()
        .reasoning_content("weigh \xc3\xa9")
        .content("Caf\xc3\xa9")
        .content(" \xe2\x9c\x93")
        .tool_calls({{0, "call_1", "read_file", "{\"path\":"}})
        .tool_calls({{0, std::nullopt, std::nullopt, "\"d\xc3\xa9j\xc3\xa0\"}"}})
        .finish("tool_calls")
        .done()
        .body();
  }
  Expected expected() const override {
    return {"Caf\xc3\xa9 \xe2\x9c\x93", "read_file", "{\"path\":\"d\xc3\xa9j\xc3\xa0\"}", "weigh \xc3\xa9"};
  }

 private:
  testing::FakeChatServer server_;
};

std::unique_ptr<WireServer> wire_server_for(std::string_view factory) {
  if (factory == OPENAI_RESPONSES_FACTORY || factory == XAI_RESPONSES_FACTORY) return std::make_unique<ResponsesWire>();
  if (factory == ANTHROPIC_MESSAGES_FACTORY || factory == BEDROCK_FACTORY) return std::make_unique<MessagesWire>();
  if (factory == CHAT_COMPLETIONS_FACTORY) return std::make_unique<ChatWire>();
  return nullptr;
}

// The label every error text of the wire API's provider starts with.
std::string error_label(std::string_view factory) {
  if (factory == OPENAI_RESPONSES_FACTORY) return "OpenAI";
  if (factory == XAI_RESPONSES_FACTORY) return std::string(XAI_LABEL);
  if (factory == ANTHROPIC_MESSAGES_FACTORY || factory == BEDROCK_FACTORY) return std::string(ANTHROPIC_LABEL);
  return std::string(LOCAL_PROVIDER_LABEL);
}

// What one call streamed and returned.
struct Outcome {
  ProviderResponse response;
  std::string streamed;
  std::string reasoning;
};

class ProviderContract : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    register_openai_provider();
    register_anthropic_providers();
    register_xai_provider();
    register_chat_completions_provider();
    ASSERT_NE(find_vendor(GetParam()), nullptr);
    server_ = wire_server_for(vendor().factory);
    ASSERT_NE(server_, nullptr) << "no contract server for the wire API " << vendor().factory;
  }

  const Vendor& vendor() const { return *find_vendor(GetParam()); }
  // Local serves whatever model its server has.
  std::string model() const { return vendor().default_model.empty() ? "qwen3" : std::string(vendor().default_model); }
  std::string label() const { return error_label(vendor().factory); }

  // The vendor's provider with its base address at `base`.
  ProviderPtr provider_at(const std::string& base) const {
    CreateProviderArgs args;
    args.provider = std::string(vendor().name);
    args.model = model();
    args.api_key = KEY;
    if (vendor().address == AddressRule::Caller) {
      args.base_url = base;
    } else {
      std::map<std::string, std::string, std::less<>> vars = {{std::string(vendor().base_variable), base}};
      args.env = [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      };
    }
    if (vendor().address == AddressRule::Region) args.bedrock_region = REGION;
    return create_provider(args);
  }
  ProviderPtr provider() const { return provider_at(server_->base_url(vendor())); }

  ResponseRequest request() const {
    ResponseRequest r;
    r.input_items = {Json{{"role", "user"}, {"content", "hello"}}};
    r.model = model();
    r.timeout = 30;  // a stop that does not work fails the test instead of hanging it
    return r;
  }
  std::string failure(Provider& provider) const {
    try {
      provider.create_response(request());
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
  Outcome call(Provider& provider) const {
    Outcome out;
    ResponseRequest r = request();
    r.emit_delta = [&](std::string_view f) { out.streamed += f; };
    r.emit_reasoning_delta = [&](std::string_view f) { out.reasoning += f; };
    out.response = provider.create_response(r);
    return out;
  }

  testing::ScopedEnv no_proxies_ = testing::without_proxies();
  std::unique_ptr<WireServer> server_;
};

TEST_P(ProviderContract, StopDuringAStalledStreamEndsTheCallWithTheCancelError) {
  server_->reply(vendor(), {server_->stalled()});
  ProviderPtr built = provider();
  const testing::StopOutcome outcome = testing::stop_after_first_delta([&](auto on_delta, auto should_stop) {
    ResponseRequest r = request();
    r.emit_delta = on_delta;
    r.should_stop = should_stop;
    built->create_response(r);
  });
  EXPECT_TRUE(outcome.threw);
  EXPECT_EQ(outcome.error, label() + " request cancelled");
  EXPECT_TRUE(server_->http().wait_for_client_disconnects(1));
}

TEST_P(ProviderContract, UnreachableServerIsARequestFailure) {
  const std::string base = vendor().address == AddressRule::Region ? std::string(UNREACHABLE) + "/{region}" : UNREACHABLE;
  ProviderPtr built = provider_at(base);
  const std::string message = failure(*built);
  EXPECT_THAT(message, StartsWith(label() + " request failed: "));
  EXPECT_EQ(classify_provider_error("RuntimeError", message).kind, "network") << message;
}

TEST_P(ProviderContract, StreamSplitAtEveryByteReadsAsTheWholeStream) {
  const std::string body = server_->recorded();
  const Expected expected = server_->expected();
  ProviderPtr built = provider();
  server_->reply(vendor(), {ScriptedResponse::sse({body})});
  const Outcome whole = call(*built);
  ASSERT_EQ(whole.response.content, expected.content);
  ASSERT_EQ(whole.streamed, expected.content);
  if (expected.reasoning) {
    ASSERT_EQ(whole.reasoning, *expected.reasoning);
  }
  ASSERT_EQ(whole.response.tool_calls.size(), 1u);
  ASSERT_EQ(whole.response.tool_calls[0].name, expected.tool_name);
  ASSERT_EQ(whole.response.tool_calls[0].arguments, expected.tool_arguments);

  for (size_t position = 1; position < body.size(); ++position) {
    server_->reply(vendor(), {ScriptedResponse::sse({body.substr(0, position), body.substr(position)})});
    const Outcome split = call(*built);
    ASSERT_EQ(split.response.content, whole.response.content) << "split at " << position;
    ASSERT_EQ(split.streamed, whole.streamed) << "split at " << position;
    ASSERT_EQ(split.reasoning, whole.reasoning) << "split at " << position;
    ASSERT_EQ(Json(split.response.output_items), Json(whole.response.output_items)) << "split at " << position;
    ASSERT_EQ(split.response.tool_calls.size(), 1u) << "split at " << position;
    ASSERT_EQ(split.response.tool_calls[0].raw_item, whole.response.tool_calls[0].raw_item) << "split at " << position;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryVendor, ProviderContract, ::testing::ValuesIn(SUPPORTED_PROVIDERS),
                         [](const ::testing::TestParamInfo<std::string_view>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolva::providers
