/*
 * Implements error values: a plain text error and a wrapping error that keeps its inner error for
 * As lookups, both immutable behind shared pointers. It also provides helpers that build prefixed
 * and escaped errors and format outside text for display. Escaping walks the bytes, keeps
 * printable ASCII and well-formed UTF-8 sequences, and turns every other byte into a visible
 * backslash escape.
 */
#include "internal/errors/errors.h"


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

// An empty Error holds no object, so both accessors return empty values instead of dereferencing.
std::string Error::Text() const { return p_ ? p_->Text() : std::string(); }

Error Error::Unwrap() const { return p_ ? p_->Unwrap() : Error(); }

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string text, Error inner) { return Make<WrapError>(std::move(text), std::move(inner)); }

// The inner text is copied into the new text, so the result's Text() already reads in full. For
// example, the prefix "open: " over "no such file" gives "open: no such file".
Error Prefix(std::string_view prefix, Error inner) {
  std::string text(prefix);
  text += inner.Text();
  return Wrap(std::move(text), std::move(inner));
}

bool IsTimeout(const Error& e) { return As<TimeoutError>(e) != nullptr; }

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends the visible escape of one byte: a control character or a byte
// outside well-formed UTF-8.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // Example: 0x1b becomes \x1b, written high nibble first, then low nibble.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF) of two to four bytes that
// begins at s[i], or 0 when there is none.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t n = 0;
  // These defaults are the plain continuation range. The lead bytes E0, ED, F0 and F4 narrow it to
  // exclude overlong forms, surrogates and values above U+10FFFF. For example, E0 80 80 fails
  // because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is rejected, and then only its lead byte is
  // escaped.
  if (s.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return n;
}

std::string Escape(std::string_view s, bool keepIndentedLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // With keepIndentedLines, a newline directly followed by a tab is copied together with that
      // tab, and i moves past both. A newline at the end, or before anything else, is escaped as
      // \n.
      if (!IsControl(c) || (keepIndentedLines && c == '\n' && i + 1 < s.size() && s[i + 1] == '\t')) {
        out += static_cast<char>(c);
        if (c == '\n') out += s[++i];
      } else {
        AppendEscape(out, c);
      }
      ++i;
      continue;
    }
    if (size_t n = Utf8SequenceAt(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      AppendEscape(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes of 0x80 and above are copied unchanged, unlike in EscapeText.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsControl(c)) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string EscapeText(std::string_view s) { return Escape(s, false); }

std::string EscapeMessage(std::string_view s) { return Escape(s, true); }

Error Escaped(Error e) {
  std::string text = e.Text();
  std::string escaped = EscapeText(text);
  // When nothing changed, e itself is returned. Otherwise the wrapper carries the escaped text,
  // while Unwrap still reaches the original for As lookups.
  if (escaped == text) return e;
  return Wrap(std::move(escaped), std::move(e));
}

}  // namespace errors
