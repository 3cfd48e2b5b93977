// Masking the passwords of a connection string before it is shown.
#include <string>

#include "internal/pg/settings.h"
#include "internal/pg/settings_internal.h"

namespace pg {

namespace {

using namespace settings_detail;

bool EndsWithPasswordIgnoreCase(std::string_view key) {
  constexpr std::string_view kWord = "password";
  if (key.size() < kWord.size()) return false;
  key = key.substr(key.size() - kWord.size());
  for (size_t i = 0; i < kWord.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// "password='...'" -> "password=xxxxx" (also catches "sslpassword='...'").
std::string ReplaceQuotedPasswords(std::string_view s) {
  constexpr std::string_view kOpen = "password='";
  std::string out;
  size_t pos = 0;
  for (size_t p = s.find(kOpen); p != std::string_view::npos; p = s.find(kOpen, p + 1)) {
    if (p < pos) continue;
    size_t close = s.find('\'', p + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, p - pos));
    out += "password=xxxxx";
    pos = close + 1;
  }
  out.append(s.substr(pos));
  return out;
}

// "password=" and everything up to the next space -> "password=xxxxx".
std::string ReplacePasswordsToSpace(std::string_view s) {
  constexpr std::string_view kKey = "password=";
  std::string out;
  size_t pos = 0;
  for (size_t p = s.find(kKey); p != std::string_view::npos; p = s.find(kKey, pos)) {
    size_t end = s.find(' ', p + kKey.size());
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(pos, p - pos));
    out += "password=xxxxx";
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// ":" + one or more characters other than ":" and "@" + "@" -> ":xxxxxx@".
std::string ReplaceColonAt(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (size_t p = s.find(':'); p != std::string_view::npos;) {
    size_t q = p + 1;
    while (q < s.size() && s[q] != ':' && s[q] != '@') ++q;
    if (q < s.size() && s[q] == '@' && q > p + 1) {
      out.append(s.substr(pos, p - pos));
      out += ":xxxxxx@";
      pos = q + 1;
      p = s.find(':', pos);
    } else if (q < s.size() && s[q] == ':') {
      p = q;
    } else {
      // An empty run (":@") or the end: a later colon may still start a match.
      p = q < s.size() ? s.find(':', q + 1) : std::string_view::npos;
    }
  }
  out.append(s.substr(pos));
  return out;
}

std::string ApplyReplacements(std::string_view s) {
  return ReplaceColonAt(ReplacePasswordsToSpace(ReplaceQuotedPasswords(s)));
}

// Where the first "password" (any case, so "sslpassword" too) that is
// followed by optional blanks and "=" ends; npos when there is none. With
// escapedBlanks, the escapes of a quoted text ("\t", "\n", ...) count as
// blanks too.
size_t FirstPasswordKeyEnd(std::string_view s, bool escapedBlanks) {
  constexpr std::string_view kWord = "password";
  for (size_t p = 0; p + kWord.size() <= s.size(); ++p) {
    if (!EndsWithPasswordIgnoreCase(s.substr(p, kWord.size()))) continue;
    size_t eq = p + kWord.size();
    for (;;) {
      if (eq < s.size() && IsBlank(s[eq])) {
        ++eq;
      } else if (escapedBlanks && eq + 1 < s.size() && s[eq] == '\\' &&
                 std::string_view("tnvfr").find(s[eq + 1]) != std::string_view::npos) {
        eq += 2;
      } else {
        break;
      }
    }
    if (eq < s.size() && s[eq] == '=') return p + kWord.size();
  }
  return std::string_view::npos;
}

// For a string whose structure is unknown: nothing after the first password
// key's "=" is kept.
std::string MaskFromFirstPasswordKey(std::string_view s, bool escapedBlanks = false) {
  size_t end = FirstPasswordKeyEnd(s, escapedBlanks);
  if (end == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, end)) + "=xxxxx";
}

// In a URL that parsed: any "password=" anywhere (a host, a path, inside a
// query value) loses its value up to the next delimiter.
std::string MaskUrlPasswordValues(std::string_view s) {
  constexpr std::string_view kWord = "password";
  std::string out;
  size_t copied = 0;
  for (size_t p = 0; p + kWord.size() <= s.size(); ++p) {
    if (!EndsWithPasswordIgnoreCase(s.substr(p, kWord.size()))) continue;
    size_t eq = p + kWord.size();
    while (eq < s.size() && IsBlank(s[eq])) ++eq;
    if (eq >= s.size() || s[eq] != '=') continue;
    size_t end = s.find_first_of("&;#/?@,", eq + 1);
    if (end == std::string_view::npos) end = s.size();
    out.append(s.substr(copied, p + kWord.size() - copied));
    out += "=xxxxx";
    copied = end;
    p = end - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// For a URL whose authority may have been cut short inside a password: from
// the first ":" after "//" to the last "@" of the string.
std::string MaskUserinfoLoosely(std::string_view s) {
  size_t start = s.find("://");
  if (start == std::string_view::npos) return std::string(s);
  start += 3;
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(s);
  size_t colon = s.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(s);
  return std::string(s.substr(0, colon)) + ":xxxxxx@" + std::string(s.substr(at + 1));
}

// Query or fragment pairs (split on "&" and ";") whose decoded key ends in
// "password" get the value "xxxxx"; so does any "password=" inside a value.
std::string MaskQuery(std::string_view q) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    if (i < q.size() && q[i] != '&' && q[i] != ';') continue;
    std::string_view pair = q.substr(start, i - start);
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    auto key = PercentDecode(rawKey, true);
    if (eq != std::string_view::npos &&
        (EndsWithPasswordIgnoreCase(rawKey) || (key && EndsWithPasswordIgnoreCase(*key)))) {
      out.append(rawKey);
      out += "=xxxxx";
    } else if (eq != std::string_view::npos) {
      out.append(rawKey);
      out += '=';
      out += MaskFromFirstPasswordKey(pair.substr(eq + 1));
    } else {
      out.append(pair);
    }
    if (i < q.size()) out += q[i];
    start = i + 1;
  }
  return out;
}

std::string WriteMaskedUrl(const Url& u) {
  std::string out = u.scheme + "://";
  if (u.hasUserinfo) {
    out += u.rawUser;
    if (u.hasPassword) out += ":xxxxx";
    out += '@';
  }
  out += u.rawHost;
  out += u.rawPath;
  if (u.hasQuery) {
    out += '?';
    out += MaskQuery(u.rawQuery);
  }
  if (u.hasFragment) {
    out += '#';
    out += MaskQuery(u.rawFragment);
  }
  return out;
}

}  // namespace

namespace settings_detail {

std::string MaskErrorDetail(std::string_view s) { return MaskFromFirstPasswordKey(s, true); }

}  // namespace settings_detail

std::string MaskPasswords(std::string_view s) {
  if (HasUrlPrefix(s)) {
    auto [url, err] = ParseUrl(s);
    if (!err) {
      std::string out = WriteMaskedUrl(url);
      return MaskUrlPasswordValues(url.ambiguous ? MaskUserinfoLoosely(out) : out);
    }
    return ApplyReplacements(MaskFromFirstPasswordKey(MaskUserinfoLoosely(s)));
  }
  auto [pairs, err] = ParseKeywordValue(s);
  return ApplyReplacements(err ? MaskFromFirstPasswordKey(s) : MaskPasswordValues(s));
}

}  // namespace pg
