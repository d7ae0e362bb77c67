// The kept copy of scrubbed variables and the live environment behind it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/subprocess.h"

namespace tolva {
namespace {

TEST(Env, ScrubbedVariablesAreKeptOutOfTheEnvironmentAndChildren) {
  ::setenv("TOLVA_TEST_SECRET", "s3cret", 1);
  ::setenv("TOLVA_TEST_EMPTY", "", 1);
  ::setenv("TOLVA_TEST_PLAIN", "plain", 1);
  env::keep_and_scrub({"TOLVA_TEST_SECRET", "TOLVA_TEST_EMPTY", "TOLVA_TEST_UNSET"});
  EXPECT_EQ(std::getenv("TOLVA_TEST_SECRET"), nullptr);
  EXPECT_EQ(std::getenv("TOLVA_TEST_EMPTY"), nullptr);
  EXPECT_EQ(env::get("TOLVA_TEST_SECRET"), "s3cret");
  EXPECT_EQ(env::get("TOLVA_TEST_EMPTY"), "");
  EXPECT_EQ(env::get("TOLVA_TEST_UNSET"), std::nullopt);
  // Not scrubbed: read live, later changes included.
  EXPECT_EQ(env::get("TOLVA_TEST_PLAIN"), "plain");
  ::setenv("TOLVA_TEST_PLAIN", "changed", 1);
  EXPECT_EQ(env::get("TOLVA_TEST_PLAIN"), "changed");
  // A child given the whole environment gets no copy either.
  auto run = Subprocess::run({"sh", "-c", "echo \"${TOLVA_TEST_SECRET-unset}\""});
  EXPECT_EQ(run.out, "unset\n");
}

}  // namespace
}  // namespace tolva
