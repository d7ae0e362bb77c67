// The base-address rule: a set, non-blank value wins over the default, trailing
// slashes ignored; the variant where a blank value turns the address off; and the
// host-label slot.
#include "platform/base_url.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolva::http {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

TEST(BaseUrl, ValueElseDefault) {
  struct Case {
    OptText value;
    OptText want;           // base_url
    OptText want_optional;  // optional_base_url
  };
  const Case cases[] = {
      {nullopt, "https://api.example/v1", "https://api.example/v1"},
      {"http://127.0.0.1:9/v1/", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {" http://o/api/v1 \n", "http://o/api/v1", "http://o/api/v1"},
      {"http://h//", "http://h", "http://h"},
      {"", "https://api.example/v1", nullopt},  // blank: unset for one, off for the other
      {" \t ", "https://api.example/v1", nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_url(c.value, "https://api.example/v1/"), c.want) << c.value.value_or("(unset)");
    EXPECT_EQ(optional_base_url(c.value, "https://api.example/v1/"), c.want_optional) << c.value.value_or("(unset)");
  }
}

TEST(BaseUrl, HostLabelFillsEverySlotAndRefusesAnythingElse) {
  EXPECT_EQ(with_host_label("https://rt.{r}.example/{r}", "{r}", "eu-west-3"), "https://rt.eu-west-3.example/eu-west-3");
  EXPECT_EQ(with_host_label("http://127.0.0.1:5", "{r}", "us-east-1"), "http://127.0.0.1:5");
  for (const char* bad : {"", "evil.com/x#", "US-EAST-1", "a.b", "a b"})
    EXPECT_THROW(with_host_label("https://rt.{r}.example", "{r}", bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tolva::http
