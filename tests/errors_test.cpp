/*
 * Exercises the errors library through its public calls. Make creates a TimeoutError, and Prefix
 * wraps it so the wrapper's text gains the prefix while IsTimeout still finds the timeout
 * underneath. Quote renders bytes as a double-quoted escaped literal. EscapeText and EscapeMessage
 * turn control bytes and ill-formed UTF-8 into backslash escapes, and stay unchanged when run on
 * their own output. Escaped builds a new wrapper only when the text needs escaping, and it keeps
 * the original error as its unwrapped cause.
 */
#include <gtest/gtest.h>

#include "internal/errors/errors.h"

namespace {

TEST(Errors, WrapKeepsChainAndText) {
  auto inner = errors::Make<errors::TimeoutError>("i/o timeout");
  auto outer = errors::Prefix("timeout: ", inner);
  EXPECT_EQ(outer.Text(), "timeout: i/o timeout");
  EXPECT_TRUE(errors::IsTimeout(outer));
  EXPECT_FALSE(errors::IsTimeout(errors::New("x")));
  // A default-constructed Error converts to false, the same test the other files use to mean "no
  // error".
  EXPECT_FALSE(errors::Error());
}

TEST(Errors, Quote) {
  // The quote and the backslash get a backslash, a newline becomes \n and another control byte
  // becomes \x plus two hex digits, so 0x01 comes out as \x01. The whole result is wrapped in
  // double quotes.
  EXPECT_EQ(errors::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Errors, EscapeText) {
  struct Case {
    std::string in, text, message;  // EscapeText, EscapeMessage
  };
  // Each case gives the input, the expected EscapeText output and the expected EscapeMessage
  // output. The two outputs differ only in the multi-line cases.
  const Case cases[] = {
      {"plain text, \"quoted\" and \\x1b as written", "plain text, \"quoted\" and \\x1b as written",
       "plain text, \"quoted\" and \\x1b as written"},
      {"J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf",
       "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"},
      {"\x1b]0;pwned\x07\x1b[2J\r\nFAKE", "\\x1b]0;pwned\\a\\x1b[2J\\r\\nFAKE", "\\x1b]0;pwned\\a\\x1b[2J\\r\\nFAKE"},
      {std::string("a\0b\x7f\x01\x1f\b\f\v", 9), "a\\x00b\\x7f\\x01\\x1f\\b\\f\\v", "a\\x00b\\x7f\\x01\\x1f\\b\\f\\v"},
      // Only a line break followed by a tab is a line of the message's own.
      {"head:\n\tone\n\ttwo", "head:\\n\\tone\\n\\ttwo", "head:\n\tone\n\ttwo"},
      {"a\nb\tc\r\n\td\n", "a\\nb\\tc\\r\\n\\td\\n", "a\\nb\\tc\\r\n\td\\n"},
      // Bytes outside well-formed UTF-8: stray continuation, overlong forms,
      // surrogates, past U+10FFFF, cut-off sequences.
      {"\x80 \xc0\xaf \xc1\xbf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf5 \xff",
       "\\x80 \\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xf5 \\xff",
       "\\x80 \\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xf5 \\xff"},
      {"\xc3", "\\xc3", "\\xc3"},
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      {"\xf0\x9f\x98\n", "\\xf0\\x9f\\x98\\n", "\\xf0\\x9f\\x98\\n"},
      {"\xc3\xbc\xc3", "\xc3\xbc\\xc3", "\xc3\xbc\\xc3"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Quote keeps the trace readable even when the input holds control bytes or invalid UTF-8.
    SCOPED_TRACE(errors::Quote(c.in));
    EXPECT_EQ(errors::EscapeText(c.in), c.text);
    // EscapeMessage leaves a newline raw only when a tab follows it. Any \r before such a newline
    // is still escaped, as the "a\nb\tc\r\n\td\n" case shows.
    EXPECT_EQ(errors::EscapeMessage(c.in), c.message);
    // Escaping twice changes nothing more.
    EXPECT_EQ(errors::EscapeText(c.text), c.text);
  }
}

TEST(Errors, EscapedKeepsTheChain) {
  auto timeout = errors::Make<errors::TimeoutError>("i/o timeout");
  auto clean = errors::Prefix("x: ", timeout);
  // This compares pointers, not text: with nothing to escape, Escaped returns the very same error
  // object.
  EXPECT_EQ(errors::Escaped(clean).get(), clean.get());  // nothing to escape: the same error
  auto dirty = errors::Prefix("x\n\ty: ", timeout);
  auto escaped = errors::Escaped(dirty);
  EXPECT_EQ(escaped.Text(), "x\\n\\ty: i/o timeout");
  EXPECT_TRUE(errors::IsTimeout(escaped));
  // The escaped wrapper's cause is the unescaped original error, and the timeout underneath stays
  // reachable through that chain.
  EXPECT_EQ(escaped.Unwrap().get(), dirty.get());
}

}  // namespace
