#include "internal/errors/errors.h"

#include <cstdio>

namespace errors {

namespace {

class TextError : public Base {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public Base {
 public:
  WrapError(std::string text, Error inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return inner_; }

 private:
  std::string text_;
  Error inner_;
};

}  // namespace

std::string Error::Text() const { return p_ ? p_->Text() : std::string(); }

Error Error::Unwrap() const { return p_ ? p_->Unwrap() : Error(); }

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string text, Error inner) { return Make<WrapError>(std::move(text), std::move(inner)); }

Error Prefix(std::string_view prefix, Error inner) {
  std::string text(prefix);
  text += inner.Text();
  return Wrap(std::move(text), std::move(inner));
}

bool IsTimeout(const Error& e) { return As<TimeoutError>(e) != nullptr; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace errors
