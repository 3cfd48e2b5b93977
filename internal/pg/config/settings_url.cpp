// The URL form of the connection string: an RFC 3986 reader of our own and
// the settings a URL gives.
#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include "internal/pg/config/settings_internal.h"

namespace pg::settings_detail {

namespace {

// Character classes of RFC 3986, taking bytes as unsigned so that UTF-8 bytes compare as 0x80 and
// above.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first malformed escape of s, as written ("%zz", "%4", "%").
std::string_view FirstBadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" counts as well formed only when two hex digits follow; otherwise up to three
    // characters from it are returned, fewer at the end of s. An empty view means every escape is
    // well formed.
    if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return s.substr(i, 3);
  }
  return {};
}

// Strips every leading and trailing bracket, so "[::1]" becomes "::1"; brackets in between are
// kept.
std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// True for the empty string, so a bare ":" after a host passes as a port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Checks the port of every comma-separated piece of the host list: after
// the last colon (or after "]") only digits may follow. An IPv6 address
// without brackets carries no port.
errors::Error CheckHostPorts(std::string_view hostList, bool ambiguous) {
  // When the URL is ambiguous the host list may hold part of a password, so the port text is left
  // out of the message.
  auto badPort = [&](std::string_view colonPort) {
    if (ambiguous) return errors::New("invalid port after host");
    return errors::New("invalid port " + errors::Quote(colonPort) + " after host");
  };
  for (std::string_view piece : Split(hostList, ',')) {
    if (piece.empty()) continue;
    std::string_view colonPort;
    // In "[::1]:5432" the text after "]" is ":5432"; anything else after "]", such as "[::1]x", is
    // a bad port.
    if (piece.front() == '[') {
      size_t rb = piece.find(']');
      if (rb == std::string_view::npos) return errors::New("missing ']' in host");
      colonPort = piece.substr(rb + 1);
    } else if (IsIpAddress(piece)) {
      continue;  // an IPv6 address without brackets has no port
    } else if (size_t c = piece.rfind(':'); c != std::string_view::npos) {
      colonPort = piece.substr(c);
    }
    if (colonPort.empty()) continue;
    if (colonPort.front() != ':' || !AllDigits(colonPort.substr(1))) return badPort(colonPort);
  }
  return errors::Error();
}

errors::Error BadEscape(std::string_view s, bool ambiguous) {
  if (ambiguous) return errors::New("invalid URL escape");
  return errors::New("invalid URL escape " + errors::Quote(FirstBadEscape(s)));
}

}  // namespace

bool HasUrlPrefix(std::string_view s) { return s.starts_with("postgres://") || s.starts_with("postgresql://"); }

bool IsIpAddress(std::string_view s) {
  // inet_pton reads a C string, so an embedded NUL would cut the text short; such input, and
  // anything over 64 bytes, is refused before the copy.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// Each "%hh" becomes its byte, which may be any value including NUL; with plusAsSpace, as for
// query parts, "+" becomes a space. A "%" without two hex digits after it, such as a trailing
// "%4", makes the whole result nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<Url, errors::Error> ParseUrl(std::string_view s) {
  Url u;
  auto fail = [](errors::Error e) { return std::pair{Url{}, std::move(e)}; };
  // The scheme is everything before the first "://" and is not checked here.
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return fail(errors::New("missing scheme"));
  u.scheme = std::string(s.substr(0, sep));
  // Control characters are refused anywhere in the text, the fragment included.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return fail(errors::New("invalid control character in URL"));
  }
  const size_t authStart = sep + 3;
  // The authority ends at the first "/", "?" or "#" after the scheme.
  size_t authEnd = s.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = s.size();
  std::string_view authority = s.substr(authStart, authEnd - authStart);
  u.ambiguous = s.find('@', authEnd) != std::string_view::npos;

  // User information: everything before the last "@" of the authority, so
  // an unescaped "@" in a password still reads as meant. Its messages never
  // show any of it.
  std::string_view hostList = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostList = authority.substr(at + 1);
    for (unsigned char c : userinfo) {
      if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@' || c >= 0x80)) {
        return fail(errors::New("invalid character in user information"));
      }
    }
    u.hasUserinfo = true;
    // The first colon ends the user name, so a password may itself hold colons; the two parts are
    // decoded separately, rawUser keeping the escaped form.
    size_t colon = userinfo.find(':');
    u.rawUser = std::string(userinfo.substr(0, colon));
    auto user = PercentDecode(u.rawUser, false);
    if (!user) return fail(errors::New("invalid URL escape in user information"));
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1), false);
      if (!password) return fail(errors::New("invalid URL escape in user information"));
      u.hasPassword = true;
      u.password = std::move(*password);
    }
  }

  for (unsigned char c : hostList) {
    if (!(IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '%' || c >= 0x80)) {
      if (u.ambiguous) return fail(errors::New("invalid character in host name"));
      return fail(errors::New("invalid character " + errors::Quote(std::string(1, static_cast<char>(c))) +
                              " in host name"));
    }
  }
  // Ports are checked on the escaped text and escapes are only validated; rawHost stays escaped so
  // UrlSettings can split on "," before decoding.
  if (auto err = CheckHostPorts(hostList, u.ambiguous)) return fail(err);
  if (!PercentDecode(hostList, false)) return fail(BadEscape(hostList, u.ambiguous));
  u.rawHost = std::string(hostList);

  std::string_view rest = s.substr(authEnd);
  // The fragment is cut off first, so a "?" inside it stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.rawFragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The path keeps "+" as written.
  auto path = PercentDecode(rest, false);
  if (!path) return fail(BadEscape(rest, u.ambiguous));
  u.rawPath = std::string(rest);
  u.path = std::move(*path);
  return {std::move(u), errors::Error()};
}

// The port is everything after the last colon and may be empty: "h:" gives host "h" and port "". A
// bracketed host must be followed directly by that colon: "[::1]:5432" gives "::1" and "5432",
// "[::1]" lacks a port, and "[::1]:a:b" has too many colons.
std::pair<HostPort, errors::Error> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    // The message quotes hp whole; UrlSettings masks it when the URL is ambiguous.
    return std::pair{HostPort{}, errors::New("address " + std::string(hp) + ": " + std::string(why))};
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    // Without brackets the host may hold no colon, so "::1:5432" is refused here.
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  // j and k step past the one "[" and "]" of a bracketed host, so any other bracket is refused.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hp.substr(i + 1));
  return {std::move(out), errors::Error()};
}

std::pair<Settings, errors::Error> UrlSettings(const Url& url, std::vector<std::string>* hostList) {
  Settings st;
  if (url.hasUserinfo) {
    // An empty user name sets nothing, while a present but empty password is still stored.
    if (!url.user.empty()) st["user"] = url.user;
    if (url.hasPassword) st["password"] = url.password;
  }

  // The host list is split as written, then each piece is decoded: an
  // escaped "," or ":" belongs to its host.
  std::vector<std::string> hostItems;
  std::string ports;
  // Appends item after a comma; empty items are skipped.
  auto add = [](std::string& list, const std::string& item) {
    if (item.empty()) return;
    if (!list.empty()) list += ',';
    list += item;
  };
  // Splitting the raw text keeps an escaped comma, "%2C", inside its host.
  for (std::string_view piece : Split(url.rawHost, ',')) {
    if (piece.empty()) continue;
    // ParseUrl has checked every escape of the host list.
    const std::string decoded = PercentDecode(piece, false).value_or(std::string(piece));
    std::string_view bare = TrimBrackets(decoded);
    // A piece that is an address once decoded and unbracketed, such as "[::1]" or "::1", or that
    // has no colon, is a host without a port; "[::1]:5432" fails both tests and is split below.
    if (IsIpAddress(bare) || piece.find(':') == std::string_view::npos) {
      if (!bare.empty()) hostItems.emplace_back(bare);
      continue;
    }
    // The raw piece is split, so an escaped colon stays in the host, which is decoded afterwards.
    auto [hp, err] = SplitHostPort(piece);
    if (err) {
      std::string text = err.Text();
      std::string shown(piece);
      if (url.ambiguous) {
        // The piece may be a password cut short by "/", "?" or "#".
        std::string masked;
        size_t pos = 0;
        // Each occurrence of the piece in the message text is replaced by "xxxxx".
        for (size_t hit; (hit = text.find(shown, pos)) != std::string::npos; pos = hit + shown.size()) {
          masked += text.substr(pos, hit - pos) + "xxxxx";
        }
        text = masked + text.substr(pos);
        shown = "xxxxx";
      }
      return {{}, errors::Wrap("failed to split host:port in '" + shown + "', err: " + text, err)};
    }
    std::string host = PercentDecode(hp.host, false).value_or(hp.host);
    if (!host.empty()) hostItems.push_back(std::move(host));
    // Ports come only from pieces with a colon and empty ones are skipped, so the port list can be
    // shorter than the host list.
    add(ports, hp.port);
  }
  std::string hosts;
  for (const std::string& h : hostItems) add(hosts, h);
  if (!hosts.empty()) st["host"] = hosts;
  if (!ports.empty()) st["port"] = ports;

  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) st["database"] = std::string(path);

  std::set<std::string> seen;
  if (url.hasQuery) {
    for (std::string_view pair : Split(url.rawQuery, '&')) {
      // A pair holding ";" is ignored whole; a key without "=" gets an empty value, and a pair
      // with a bad escape is skipped.
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      size_t eq = pair.find('=');
      auto key = PercentDecode(pair.substr(0, eq), true);
      auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key || !value) continue;
      // dbname is read as database before the duplicate check, so "dbname=a&database=b" keeps "a".
      if (*key == "dbname") *key = "database";
      if (!seen.insert(*key).second) continue;  // the first value counts
      // Query values are stored after user, password, host, port and database, so a query key such
      // as host replaces what the rest of the URL gave.
      st[*key] = std::move(*value);
    }
  }
  if (hostList) {
    hostList->clear();
    // The decoded hosts are handed out only when the URL named some and the query set no host;
    // otherwise the list stays empty.
    if (!hostItems.empty() && !seen.count("host")) *hostList = std::move(hostItems);
  }
  return {std::move(st), errors::Error()};
}

// Views into s, cut at every separator with empty pieces kept: "" gives one empty piece, "a,,b,"
// gives "a", "", "b", "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace pg::settings_detail
