// Masking the passwords of a connection string before it is shown.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/pg/config/settings.h"
#include "internal/pg/config/settings_internal.h"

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

// Query or fragment pairs (split on "&": a value runs to the next "&", a ";"
// included) whose decoded key ends in "password" get the value "xxxxx"; so
// does any "password=" inside a value.
std::string MaskQuery(std::string_view q) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    if (i < q.size() && q[i] != '&') continue;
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

// Hidden runs of a text as written: each reading of a URL marks what it
// counts as a secret, and every run that any reading marked is written as
// "xxxxx" ("xxxxxx" when it covers a cut user information).
class HiddenText {
 public:
  explicit HiddenText(std::string_view s) : s_(s), hidden_(s.size(), false) {}

  void Hide(size_t from, size_t to) {
    for (size_t i = from; i < to && i < s_.size(); ++i) hidden_[i] = true;
  }

  // The values of "password" keys (optional blanks before "=") in
  // [from, to), each up to `to` or the first of `stops`.
  void HidePasswordValues(size_t from, size_t to, std::string_view stops) {
    constexpr std::string_view kWord = "password";
    for (size_t p = from; p + kWord.size() <= to; ++p) {
      if (!EndsWithPasswordIgnoreCase(s_.substr(p, kWord.size()))) continue;
      size_t eq = p + kWord.size();
      while (eq < to && IsBlank(s_[eq])) ++eq;
      if (eq >= to || s_[eq] != '=') continue;
      // A key inside the hidden value would hide no more: go on after it.
      size_t end = stops.empty() ? to : std::min(to, s_.find_first_of(stops, eq + 1));
      Hide(eq + 1, end);
      p = end - 1;
    }
  }

  // Query or fragment pairs in [from, to), split on "&": the value of a key
  // that ends in "password" (decoded or not), and the rest of any value after
  // a "password=" in it.
  void HideQueryPairs(size_t from, size_t to) {
    for (size_t start = from; start <= to;) {
      size_t end = std::min(to, s_.find('&', start));
      std::string_view pair = s_.substr(start, end - start);
      if (size_t eq = pair.find('='); eq != std::string_view::npos) {
        std::string_view rawKey = pair.substr(0, eq);
        auto key = PercentDecode(rawKey, true);
        if (EndsWithPasswordIgnoreCase(rawKey) || (key && EndsWithPasswordIgnoreCase(*key))) {
          Hide(start + eq + 1, end);
        } else {
          HidePasswordValues(start + eq + 1, end, "");
        }
      }
      start = end + 1;
    }
  }

  // A user information cut short by a "/", "?" or "#" in its password: from
  // the first ":" after "//" to the last "@" of the text.
  void HideCutUserinfo() {
    size_t start = s_.find("://");
    if (start == std::string_view::npos) return;
    start += 3;
    size_t at = s_.rfind('@');
    if (at == std::string_view::npos || at < start) return;
    size_t colon = s_.find(':', start);
    if (colon >= at) return;
    cutFrom_ = colon + 1;
    cutTo_ = at;
    Hide(cutFrom_, cutTo_);
  }

  // Everything after the "=" of the first "password" key.
  void HideAfterFirstPasswordKey() {
    size_t end = FirstPasswordKeyEnd(s_, false);
    if (end == std::string_view::npos) return;
    Hide(s_.find('=', end) + 1, s_.size());
  }

  std::string Write() const {
    std::string out;
    for (size_t i = 0; i < s_.size();) {
      if (!hidden_[i]) {
        out += s_[i++];
        continue;
      }
      size_t end = i;
      while (end < s_.size() && hidden_[end]) ++end;
      out += i < cutTo_ && end > cutFrom_ ? "xxxxxx" : "xxxxx";
      i = end;
    }
    return out;
  }

 private:
  std::string_view s_;
  std::vector<bool> hidden_;
  size_t cutFrom_ = 0, cutTo_ = 0;
};

// A URL that parsed but holds an "@" after its authority: a password written
// raw may have cut the authority short, so the text is read both ways. As a
// URL: the password of the user information, the query's and the fragment's
// password values, and any "password=" value elsewhere up to a delimiter.
// As a user information cut short: from the first ":" to the last "@".
std::string MaskAmbiguousUrl(std::string_view s) {
  HiddenText text(s);
  const size_t authStart = s.find("://") + 3;
  size_t authEnd = s.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = s.size();
  if (size_t at = s.rfind('@', authEnd - 1); at != std::string_view::npos && at >= authStart) {
    if (size_t colon = s.find(':', authStart); colon < at) text.Hide(colon + 1, at);
  }
  size_t fragment = s.find('#', authEnd);
  if (fragment == std::string_view::npos) fragment = s.size();
  if (size_t query = s.find('?', authEnd); query < fragment) text.HideQueryPairs(query + 1, fragment);
  if (fragment < s.size()) text.HideQueryPairs(fragment + 1, s.size());
  text.HidePasswordValues(0, s.size(), "&;#/?@,");
  text.HideCutUserinfo();
  return text.Write();
}

// A URL that does not parse: its user information may be cut short anywhere,
// and nothing after the first password key is kept.
std::string MaskUnparsedUrl(std::string_view s) {
  HiddenText text(s);
  text.HideCutUserinfo();
  text.HideAfterFirstPasswordKey();
  return text.Write();
}

}  // namespace

namespace settings_detail {

std::string MaskErrorDetail(std::string_view s) { return MaskFromFirstPasswordKey(s, true); }

}  // namespace settings_detail

std::string MaskPasswords(std::string_view s) {
  if (HasUrlPrefix(s)) {
    auto [url, err] = ParseUrl(s);
    if (!err && url.ambiguous) return MaskAmbiguousUrl(s);
    if (!err) return MaskUrlPasswordValues(WriteMaskedUrl(url));
    return ApplyReplacements(MaskUnparsedUrl(s));
  }
  auto [pairs, err] = ParseKeywordValue(s);
  return ApplyReplacements(err ? MaskFromFirstPasswordKey(s) : MaskPasswordValues(s));
}

}  // namespace pg
