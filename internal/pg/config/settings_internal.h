// The parsers behind ParseConfig: URL, keyword/value, numbers and durations,
// the service and password files, defaults and environment, masking.
// Internal to the settings code and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/config/settings.h"

namespace pg::settings_detail {

// Blanks of the keyword/value form and of the files: space, \t, \n, \v, \f, \r.
bool IsBlank(char c);
std::string_view TrimBlanks(std::string_view s);
// The pieces of `s` between `sep`s; an empty piece stays an entry.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Whether s begins with "postgres://" or "postgresql://" (case-sensitive).
bool HasUrlPrefix(std::string_view s);

// ---- URL form ----

// A URL as read by our RFC 3986 parser. Decoded parts are percent-decoded;
// raw parts are as written.
struct Url {
  std::string scheme;            // "postgres" or "postgresql"
  bool hasUserinfo = false;
  std::string rawUser;           // as written
  std::string user;              // decoded
  bool hasPassword = false;      // the user information holds a colon
  std::string password;          // decoded
  std::string rawHost;           // the host list as written (ports included)
  std::string rawPath;           // "" or begins with "/"
  std::string path;              // decoded
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string rawFragment;
  // An "@" follows the authority: the authority may be a user information
  // cut short by a "/", "?" or "#" inside a password.
  bool ambiguous = false;
};

// Parses a string that begins with one of the URL prefixes. The error never
// holds the URL nor any part of the user information.
std::pair<Url, errors::Error> ParseUrl(std::string_view s);

// The settings that a parsed URL gives (step by step: user information,
// hosts, path, query). Fails only when a host piece cannot be split. The
// hosts of the authority are also given one by one in `hosts` (when not
// null): a host may hold a "," written as "%2C", which the comma-joined
// `host` setting cannot carry. `hosts` stays empty when the authority names
// no host or the query sets `host`.
std::pair<Settings, errors::Error> UrlSettings(const Url& url, std::vector<std::string>* hosts = nullptr);

// Splits "host:port", "[v6]:port" or "[v6]"-less forms at the last colon.
// The error names the address ("address %s: %s").
struct HostPort {
  std::string host, port;
};
std::pair<HostPort, errors::Error> SplitHostPort(std::string_view hostport);

// Whether s is an IPv4 or IPv6 address.
bool IsIpAddress(std::string_view s);

// Percent-decoding; plusAsSpace for query keys and values. nullopt on a bad
// escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace);

// ---- keyword/value form ----

struct KvPair {
  std::string key;    // trimmed, "dbname" already taken as "database"
  std::string value;  // unescaped
};

// Parses the keyword/value form. The pairs come in order of writing (later
// ones are meant to replace earlier ones).
std::pair<std::vector<KvPair>, errors::Error> ParseKeywordValue(std::string_view s);

// ---- numbers and durations ----

// Decimal, optionally signed, within `bits` (32 or 64). The error quotes the
// text and ends in "invalid syntax" or "value out of range".
std::pair<int64_t, errors::Error> ParseInt(std::string_view s, int bits);
// Decimal digits only, at most 65535.
std::pair<uint16_t, errors::Error> ParseUint16(std::string_view s);
// "1h30m", "1.5s", "-2us", "500µs", "0"; the error quotes the text.
std::pair<std::chrono::nanoseconds, errors::Error> ParseDuration(std::string_view s);

// ---- files ----

// Reads a text file line by line, handing each line (without its newline)
// to `onLine` as it comes; only that line is kept. False when the file
// cannot be opened or read to the end, when a line is longer than 64 KiB, or
// when `onLine` returns false (which stops the reading).
bool ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& onLine);

// The settings of the named service in the service file.
std::pair<Settings, errors::Error> ReadService(const std::string& path, const std::string& service);

// The password of the first matching line of the password file; nullopt when
// the file is absent or unreadable or no line matches.
std::optional<std::string> LookupPassfile(const std::string& path, const std::string& host, const std::string& port,
                                          const std::string& database, const std::string& user);

// ---- defaults and environment ----

struct OsUser {
  std::string name;  // "" when unknown
  std::string home;  // "" when unknown
};
// Looked up once per process.
const OsUser& CurrentOsUser();

Settings DefaultSettings();
Settings EnvironmentSettings();

// The larger of 4 and the processors usable when the process started.
int32_t DefaultMaxConns();

// ---- masking ----

// Masks every value that follows "password" (any case, so "sslpassword"
// too), optional blanks, "=" and optional blanks: a quoted value up to its
// closing quote (or the end), else up to the next unescaped blank.
std::string MaskPasswordValues(std::string_view s);

// For the message and inner error of a connection-string error: nothing
// after the first "password" key's "=" is kept (blanks around the "=" may be
// written as escapes, as in a quoted text).
std::string MaskErrorDetail(std::string_view s);

}  // namespace pg::settings_detail
