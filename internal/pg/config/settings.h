// Connection settings: what pool creation makes of the connection string,
// the PG* environment, the service and password files and the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/config/tls_config.h"

namespace pg {

using Settings = std::map<std::string, std::string>;

// One entry of the target list: a host as written, its port and TLS choice.
struct TargetEntry {
  std::string host;
  uint16_t port = 5432;
  bool socketDir = false;  // a unix-socket directory: never TLS
  TlsChoice tls;
};

enum class TargetSessionAttrs { Any, ReadWrite, ReadOnly, Primary, Standby, PreferStandby };
enum class ProtocolVersion { V3_0, V3_2 };  // "latest" is 3.2
enum class ChannelBinding { Disable, Prefer, Require };
enum class QueryExecMode { CacheStatement, CacheDescribe, DescribeExec, Exec, SimpleProtocol };

// The parsed require_auth list.
struct RequireAuth {
  std::string raw;  // the value as written ("" = no requirement)
  bool negated = false;  // a "!" list: every method but these
  std::set<std::string> methods;
  bool Active() const { return !raw.empty(); }
  // Whether the named method ("password", "md5", "gss", "sspi",
  // "scram-sha-256", "none") is allowed.
  bool Allows(const std::string& method) const {
    if (!Active()) return true;
    return negated ? methods.count(method) == 0 : methods.count(method) != 0;
  }
  // Whether the server must run some authentication exchange.
  bool AuthenticationRequired() const { return Active() && !Allows("none"); }
};

struct ConnSettings {
  std::vector<TargetEntry> targets;
  std::string database;  // "" = none named
  std::string user;
  std::string password;
  std::optional<int64_t> connectTimeoutSeconds;  // none when unset or 0
  std::map<std::string, std::string> startupParams;
  TargetSessionAttrs targetSessionAttrs = TargetSessionAttrs::Any;
  bool directTls = false;
  ProtocolVersion minProtocol = ProtocolVersion::V3_0;
  ProtocolVersion maxProtocol = ProtocolVersion::V3_0;
  ChannelBinding channelBinding = ChannelBinding::Prefer;
  RequireAuth requireAuth;
  std::string krbsrvname, krbspn;

  // The client's own keys.
  int32_t statementCacheCapacity = 512;
  int32_t descriptionCacheCapacity = 512;
  QueryExecMode queryExecMode = QueryExecMode::CacheStatement;
};

struct PoolSettings {
  int32_t maxConns = 4;
  int32_t minConns = 0;
  int32_t minIdleConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnLifetimeJitter{0};
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
};

struct Config {
  std::string connString;  // as written
  ConnSettings conn;
  PoolSettings pool;
};

// The error of parsing: "cannot parse `%s`: %s (%s)", or without the
// parenthesis when there is no inner error; the string's passwords masked.
class ParseConfigError : public errors::Base {
 public:
  ParseConfigError(std::string connString, std::string msg, errors::Error inner)
      : connString_(std::move(connString)), msg_(std::move(msg)), inner_(std::move(inner)) {}
  std::string Text() const override;
  errors::Error Unwrap() const override { return inner_; }
  const std::string& Message() const { return msg_; }

 private:
  std::string connString_;
  std::string msg_;
  errors::Error inner_;
};

// Parses the connection string and completes it from the environment, the
// service file, the password file and the defaults. Reads files and the
// environment; never dials, resolves or waits. The error is a ParseConfigError.
std::pair<Config, errors::Error> ParseConfig(std::string_view connString);

// The connection string with its passwords masked.
std::string MaskPasswords(std::string_view connString);

// Durations as the settings write them back: "1h30m", "500ms", "1.5s", "0".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pg
