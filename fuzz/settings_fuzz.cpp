// Connection strings built from the input with a marker password written
// into them in one of the usual forms: parsing must not crash, and neither
// the error text nor MaskPasswords may ever show any part of the marker. The
// marker is a few 'Q's spread over separators ("&", ";", "=", "#", blanks,
// quotes, escapes...), and 'Q' is removed from the rest of the input, so any
// 'Q' that shows is a piece of the password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pg/config/settings.h"
#include "internal/pg/config/settings_internal.h"
#include "tests/support/pg_env.h"

namespace {

// 'Q' is removed from the input text, so only the inserted password can hold
// it.
constexpr char kMarkerChar = 'Q';
constexpr std::string_view kMarker = "QUUXMARK";

// What may stand between two pieces of the marker: each delimiter of either
// form, raw and percent-escaped, and broken escapes.
constexpr std::string_view kSeparators[] = {
    "",    "&",   ";",   "=",   "#",   "@",   "/",   "?",   ":",   ",",   " ",   "\t",
    "\n",  "'",   "\"",  "\\",  "+",   "%",   "%2",  "%zz", "%26", "%3B", "%3D", "%23",
    "%40", "%2F", "%3F", "%3A", "%20", "%27", "%22", "&x=", ";x=", " x=", "'&'", "\\ ",
    "\\'", "@h/", "&password=",
};

constexpr char kBlanks[] = {' ', '\t', '\n', '\v', '\f', '\r'};

std::string Blanks(unsigned bits) {
  std::string out;
  for (unsigned i = 0; i < (bits & 3); ++i) out += kBlanks[(bits >> 2) % 6];
  return out;
}

// An unquoted keyword/value value: every blank, backslash and quote escaped.
std::string EscapeUnquoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'' || pg::settings_detail::IsBlank(c)) out += '\\';
    out += c;
  }
  return out;
}

std::string EscapeQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string PercentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A query value as typed: only what would end it ("&", "#") is escaped.
std::string EscapeQueryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "%26";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (testsupport::ClearPgEnvironment(), true);
  (void)once;
  if (size < 7) return 0;
  const uint8_t form = data[0], blanks = data[1];
  std::string text;
  for (size_t i = 7; i < size; ++i) {
    if (data[i] != kMarkerChar) text += static_cast<char>(data[i]);
  }
  // Escapes could spell the marker; device and system files could make the
  // TLS files' reading wait (that reading is not the subject here).
  for (std::string_view bad : {"%5", "dev", "proc", "sys", "run"}) {
    if (Contains(text, bad)) return 0;
  }

  // Four parts of the input text: before the password, the password's own
  // text around the marker, and after.
  size_t n = text.size();
  size_t c1 = n ? data[2] % (n + 1) : 0;
  size_t c2 = c1 + (n - c1 ? data[3] % (n - c1 + 1) : 0);
  size_t c3 = c2 + (n - c2 ? data[4] % (n - c2 + 1) : 0);
  std::string a = text.substr(0, c1), p1 = text.substr(c1, c2 - c1), p2 = text.substr(c2, c3 - c2),
              c = text.substr(c3);
  constexpr size_t kSeparatorCount = sizeof kSeparators / sizeof kSeparators[0];
  const std::string spread = std::string(1, kMarkerChar) + std::string(kSeparators[data[5] % kSeparatorCount]) +
                             kMarkerChar + std::string(kSeparators[data[6] % kSeparatorCount]) + kMarkerChar;
  const std::string password = p1 + spread + p2;
  const std::string key = (form & 0x80) ? "sslpassword" : "password";
  const std::string eq = Blanks(blanks) + "=" + Blanks(blanks >> 4);

  // In the keyword/value forms a pair of its own goes first, so that the
  // password pair starts a pair even when the text before it ends in "=".
  const std::string pairStart = a + " k=v " + key + eq;
  std::string cs;
  switch (form % 8) {
    case 0:  // keyword/value, unquoted with escapes
      cs = pairStart + EscapeUnquoted(password) + " " + c;
      break;
    case 1:  // keyword/value, quoted
      cs = pairStart + EscapeQuoted(password) + " " + c;
      break;
    case 2:  // URL, user information percent-encoded
      cs = "postgres://" + PercentEncode(a) + ":" + PercentEncode(password) + "@" + c;
      break;
    case 3:  // URL, user information as typed, delimiters and all
      cs = std::string((form & 0x40) ? "postgresql://" : "postgres://") + a + ":" + password + "@" + c;
      break;
    case 4:  // URL query parameter
      cs = "postgres://" + a + "?" + c + "&" + key + "=" + PercentEncode(password);
      break;
    case 5:  // a bare "password=" anywhere in a keyword/value string
      cs = a + key + "=" + std::string(kMarker) + c;
      break;
    case 6:  // a bare "password=" anywhere in a URL
      cs = "postgres://" + a + key + "=" + std::string(kMarker) + c;
      break;
    case 7:  // URL query parameter written raw: its value runs to the next "&"
      cs = "postgres://" + a + "?" + c + "&" + key + "=" + EscapeQueryValue(password) + ((form & 0x40) ? "&x=1" : "");
      break;
  }

  auto [config, err] = pg::ParseConfig(cs);
  std::string shown = err.Text();
  std::string masked = pg::MaskPasswords(cs);
  if (Contains(shown, std::string_view(&kMarkerChar, 1)) || Contains(masked, std::string_view(&kMarkerChar, 1))) {
    std::fprintf(stderr, "password shown\n  input:  %s\n  error:  %s\n  masked: %s\n", errors::Quote(cs).c_str(),
                 errors::Quote(shown).c_str(), errors::Quote(masked).c_str());
    std::abort();
  }
  return 0;
}
