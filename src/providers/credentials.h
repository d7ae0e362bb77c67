// A turn's credentials: the key parameters and ChatGPT sign-in the request carried,
// and what they resolve to with the environment. Per vendor its key and where it came
// from (its own parameter, else the generic apiKey only for the turn's vendor, else
// the vendor's variable), the sign-in (on an openai turn it replaces the OpenAI key
// for the turn's own calls), the Exa key, the keys tools and the aux channel get, and
// every secret an error text must be redacted with. Every value is checked when read:
// one holding a control character raises ProviderConfigurationError naming where it
// came from.
// Threading: plain values, fixed at construction; copies may go to any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/ambient.h"
#include "providers/catalogue.h"
#include "providers/env.h"
#include "providers/vendors.h"

namespace tolva::providers {

// The credentials a request hands over, each value trimmed with blank as absent.
struct RequestKeys {
  std::optional<std::string> api_key;                            // apiKey: the turn's own vendor only
  std::map<std::string, std::string, std::less<>> vendor_keys;  // vendor -> its own key parameter
  std::optional<std::string> exa_api_key;
  std::optional<std::string> openai_auth_mode;  // "oauth" enables the sign-in below
  std::optional<std::string> openai_access_token;
  std::optional<std::string> openai_account_id;

  std::optional<std::string> vendor_key(std::string_view vendor) const;
  // The given keys and the access token, unchecked (the account id is no secret).
  std::vector<std::string> secrets() const;
};

class Credentials {
 public:
  // No keys, no sign-in.
  Credentials() = default;
  // The credentials of a turn on `vendor` (any unknown name counts as openai): the
  // request's values first, then `env`, which is read here and not kept.
  Credentials(RequestKeys given, std::string_view vendor, const EnvLookup& env);

  // The vendor whose key is the main key.
  const std::string& vendor() const { return vendor_; }
  // The vendor's key for the turn's own calls; absent for openai on a signed-in
  // openai turn.
  std::optional<std::string> key(std::string_view vendor) const;
  std::optional<std::string> main() const { return key(vendor_); }
  // Where the vendor's key came from: its parameter, "apiKey" or its variable; empty
  // when absent.
  std::string source(std::string_view vendor) const;
  // The OpenAI key tools use (the image tools), kept even when the sign-in took its
  // place for the turn's own calls.
  std::optional<std::string> openai_key_for_tools() const;
  // An aux vendor's key: its own parameter, else its variable; never the generic
  // apiKey, which belongs to the turn's vendor.
  std::optional<std::string> aux_key(std::string_view vendor) const;
  // Present only when openAiAuthMode is "oauth" and an access token is given; the
  // token and the account id are both checked.
  std::optional<OpenAiSignIn> sign_in() const;
  // exaApiKey, else EXA_API_KEY.
  std::optional<std::string> exa_key() const;

  // Every secret to redact from a text: the request's own values, then each vendor's
  // key (read, so checked, as key() does), the Exa key and the OpenAI tool key.
  std::vector<std::string> secrets() const;

  const RequestKeys& given() const { return given_; }

 private:
  struct Entry {
    std::optional<std::string> value;
    std::string source;
  };
  static std::optional<std::string> checked(const Entry& entry);

  RequestKeys given_;
  std::string vendor_ = std::string(OPENAI);
  std::array<Entry, VENDORS.size()> keys_{};      // the turn's own calls
  std::array<Entry, VENDORS.size()> aux_keys_{};  // without the generic key
  Entry tools_openai_;
  Entry exa_;
};

// The key handed to tools as their main key: `main` when given, else the Anthropic
// key on an anthropic turn, the OpenAI tool key on an openai turn only, and none for
// other vendors (an OpenAI key never reaches another vendor's tools).
std::optional<std::string> main_key_for_tools(std::string_view vendor, const std::optional<std::string>& main,
                                              const std::optional<std::string>& anthropic_key,
                                              const std::optional<std::string>& openai_tool_key);

// The vendor's own variable, trimmed; nullopt for an unknown vendor or an unset or
// blank variable. For headless paths: never a key from a turn.
std::optional<std::string> api_key_for_selected_provider(std::string_view vendor, const EnvLookup& env = process_env());

}  // namespace tolva::providers
