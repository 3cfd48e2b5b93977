#include <gtest/gtest.h>

#include "internal/errors/errors.h"

namespace {

TEST(Errors, WrapKeepsChainAndText) {
  auto inner = errors::Make<errors::TimeoutError>("i/o timeout");
  auto outer = errors::Prefix("timeout: ", inner);
  EXPECT_EQ(outer.Text(), "timeout: i/o timeout");
  EXPECT_TRUE(errors::IsTimeout(outer));
  EXPECT_FALSE(errors::IsTimeout(errors::New("x")));
  EXPECT_FALSE(errors::Error());
}

TEST(Errors, Quote) {
  EXPECT_EQ(errors::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
