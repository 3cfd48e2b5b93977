// The keyword/value form of the connection string, and the value scanner
// that masking shares with it.
#include <string>

#include "internal/pg/config/settings_internal.h"

namespace pg::settings_detail {

// ASCII only: bytes outside this set, multibyte text included, are never blanks.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

constexpr std::string_view kInvalidKeywordValue = "invalid keyword/value";
constexpr std::string_view kUnterminated = "unterminated quoted string in connection info string";
constexpr std::string_view kInvalidBackslash = "invalid backslash";

enum class ScanStatus { Ok, Unterminated, InvalidBackslash };

struct ValueScan {
  size_t end = 0;   // just past the value (and its closing quote)
  std::string raw;  // the value without its quotes, backslashes kept
  ScanStatus status = ScanStatus::Ok;
};

// Scans the value that starts at i. A quoted value runs to the next
// unescaped single quote; an unquoted one to the next unescaped blank.
ValueScan ScanValue(std::string_view s, size_t i) {
  ValueScan out;
  const size_t n = s.size();
  if (i < n && s[i] == '\'') {
    for (size_t j = i + 1; j < n; ++j) {
      if (s[j] == '\\') {
        // A backslash as the last byte leaves the loop, so the quote counts as unterminated.
        if (j + 1 >= n) break;
        // Both the backslash and the byte after it stay in raw; ParseKeywordValue unescapes later,
        // while masking only needs end.
        out.raw += s[j];
        out.raw += s[++j];
      } else if (s[j] == '\'') {
        out.end = j + 1;
        return out;
      } else {
        out.raw += s[j];
      }
    }
    // An unterminated value runs to the end of the text, so masking hides all the rest.
    out.end = n;
    out.status = ScanStatus::Unterminated;
    return out;
  }
  size_t j = i;
  for (; j < n && !IsBlank(s[j]); ++j) {
    if (s[j] == '\\') {
      // Unquoted, a backslash as the last byte is an error rather than part of the value.
      if (j + 1 >= n) {
        out.end = n;
        out.status = ScanStatus::InvalidBackslash;
        return out;
      }
      out.raw += s[j];
      out.raw += s[++j];
    } else {
      out.raw += s[j];
    }
  }
  out.end = j;
  return out;
}

// Replaces non-overlapping matches from left to right; both callers pass a non-empty from.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// ASCII case folding only, enough for the keyword "password".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::pair<std::vector<KvPair>, errors::Error> ParseKeywordValue(std::string_view s) {
  std::vector<KvPair> pairs;
  size_t i = SkipBlanks(s, 0);
  while (i < s.size()) {
    // A trailing word with no "=" after it fails the whole string, e.g. "host=a b".
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return {{}, errors::New(std::string(kInvalidKeywordValue))};
    std::string key(TrimBlanks(s.substr(i, eq - i)));
    // The alias is applied before the empty check, so later code sees only "database".
    if (key == "dbname") key = "database";
    if (key.empty()) return {{}, errors::New(std::string(kInvalidKeywordValue))};
    ValueScan v = ScanValue(s, SkipBlanks(s, eq + 1));
    if (v.status == ScanStatus::Unterminated) return {{}, errors::New(std::string(kUnterminated))};
    if (v.status == ScanStatus::InvalidBackslash) return {{}, errors::New(std::string(kInvalidBackslash))};
    // E.g. the quoted 'it\'s' scans to raw it\'s and becomes it's; other escapes such as \n stay
    // as two bytes.
    std::string value = ReplaceAll(ReplaceAll(std::move(v.raw), "\\\\", "\\"), "\\'", "'");
    pairs.push_back({std::move(key), std::move(value)});
    // Pairs are kept in order with duplicates, so a later key replaces an earlier one only where
    // the caller applies them that way.
    i = SkipBlanks(s, v.end);
  }
  return {std::move(pairs), errors::Error()};
}

std::string MaskPasswordValues(std::string_view s) {
  constexpr std::string_view kKey = "password";
  std::string out;
  size_t copied = 0;
  // The word is found anywhere and in any case, so "sslpassword=" and "PASSWORD =" are masked too.
  for (size_t p = 0; p + kKey.size() <= s.size();) {
    if (!EqualsIgnoreCase(s.substr(p, kKey.size()), kKey)) {
      ++p;
      continue;
    }
    size_t keyEnd = p + kKey.size();
    size_t eq = SkipBlanks(s, keyEnd);
    if (eq >= s.size() || s[eq] != '=') {
      ++p;
      continue;
    }
    ValueScan v = ScanValue(s, SkipBlanks(s, eq + 1));
    // Copies up to the key's end and writes "=xxxxx", dropping blanks around "=": "password = 'a
    // b' x" becomes "password=xxxxx x".
    out.append(s.substr(copied, keyEnd - copied));
    out += "=xxxxx";
    copied = v.end;
    // Scanning resumes after the masked value, so a "password=" inside it is not looked at again.
    p = v.end > p ? v.end : p + 1;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace pg::settings_detail
