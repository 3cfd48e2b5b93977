// Errors are values: an Error is empty (no error) or points at an immutable
// error object with a text and, optionally, the inner error it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class Base;

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Base> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  // The whole text of the error, wrapped errors included ("" when empty).
  std::string Text() const;
  // The wrapped inner error, or an empty Error.
  Error Unwrap() const;
  const Base* get() const { return p_.get(); }

 private:
  std::shared_ptr<const Base> p_;
};

class Base {
 public:
  virtual ~Base() = default;
  virtual std::string Text() const = 0;
  virtual Error Unwrap() const { return Error(); }
};

// A plain error with a fixed text.
Error New(std::string text);

// An error whose text is `text` (already formatted, usually containing the
// inner error's text) and which wraps `inner` for As/Is lookups.
Error Wrap(std::string text, Error inner);

// `prefix` + inner.Text(); the common "doing x: %w" shape.
Error Prefix(std::string_view prefix, Error inner);

// The first error in the chain (e, e.Unwrap(), ...) whose object is a T.
template <class T>
const T* As(const Error& e) {
  for (Error cur = e; cur; cur = cur.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(cur.get())) return p;
  }
  return nullptr;
}

template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A time-out of the network layer or of a deadline. Text() is the message;
// Wrap it where a "timeout: %s" text is wanted.
class TimeoutError : public Base {
 public:
  explicit TimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The text that a deadline's end produces.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

bool IsTimeout(const Error& e);

// Formatting helpers for the message shapes the system prints.
// %q: double quotes, backslash escapes for quotes, backslashes and
// unprintable bytes (\n, \t, \xNN, ...).
std::string Quote(std::string_view s);

// Text from outside (a server, the environment, a file) made safe for a
// terminal line: every control character (below 0x20, and 0x7f) is written
// as a visible escape (\n, \r, \t, \a, \b, \f, \v, else \xNN), and so is
// every byte that is not part of well-formed UTF-8. Backslashes stay as they
// are, so a text with neither comes back byte for byte.
std::string EscapeText(std::string_view s);

// The same for a whole message that may hold the system's own indented
// lines: a line break followed by a tab stays as it is.
std::string EscapeMessage(std::string_view s);

// `e` itself when its text needs no escape; otherwise an error whose text is
// the escaped text and which wraps `e`, so that lookups still find it.
Error Escaped(Error e);

}  // namespace errors
