// Pool creation's reading of the connection string: the layers of settings
// and the connection, client and pool settings built from them.
#include "internal/pg/config/settings.h"

#include <set>
#include <string>
#include <vector>

#include "internal/pg/config/settings_internal.h"
#include "internal/pg/config/tls_config.h"

namespace pg {

using namespace settings_detail;

// The password is masked in the connection string, and the message and inner error are masked
// separately.
std::string ParseConfigError::Text() const {
  // The message and the inner error never quote a password as they are
  // built; a "password=" that still turns up in them (inside the value of
  // another setting) is cut off there.
  std::string text = "cannot parse `" + MaskPasswords(connString_) + "`: " + MaskErrorDetail(msg_);
  // The inner error, when set, is appended in parentheses.
  if (inner_) text += " (" + MaskErrorDetail(inner_.Text()) + ")";
  // The string and the values quoted come from the environment or a file.
  return errors::EscapeText(text);
}

namespace {

// Connection keys: used here or by the connection itself, never sent to the
// server as startup parameters.
const std::set<std::string, std::less<>> kConnectionKeys = {
    "host",           "port",          "database",   "user",        "password",       "passfile",
    "connect_timeout", "sslmode",      "sslkey",     "sslcert",     "sslrootcert",    "sslnegotiation",
    "sslpassword",    "sslsni",        "krbspn",     "krbsrvname",  "target_session_attrs",
    "service",        "servicefile",   "min_protocol_version",      "max_protocol_version",
    "channel_binding", "require_auth",
};

// An absolute path, or an upper-case drive-letter path such as "C:\", names a socket directory;
// other hosts are network hosts.
bool IsSocketDirectory(const std::string& host) {
  if (!host.empty() && host[0] == '/') return true;
  return host.size() >= 3 && host[0] >= 'A' && host[0] <= 'Z' && host[1] == ':' && host[2] == '\\';
}

// Keys in `layer` overwrite `into`; keys missing from `layer` keep their earlier values.
void Merge(Settings& into, const Settings& layer) {
  for (const auto& [k, v] : layer) into[k] = v;
}

// A message for ParseConfigError, plus an inner error that may be empty.
struct Failure {
  std::string message;
  errors::Error inner;
};

// Empty text means 3.0 and "latest" means 3.2; anything else is unknown.
std::optional<ProtocolVersion> ProtocolFromText(const std::string& v) {
  if (v.empty() || v == "3.0") return ProtocolVersion::V3_0;
  if (v == "3.2" || v == "latest") return ProtocolVersion::V3_2;
  return std::nullopt;
}

// The first item fixes whether the list is negated. "!md5,password" fails on "password", which
// cannot join negative methods.
std::optional<Failure> ParseRequireAuth(const std::string& value, RequireAuth* out) {
  static const std::set<std::string, std::less<>> kMethods = {"password", "md5",   "gss", "sspi",
                                                              "scram-sha-256", "oauth", "none"};
  // The raw text is kept even if parsing fails below.
  out->raw = value;
  if (value.empty()) return std::nullopt;
  bool first = true;
  for (std::string_view raw : Split(value, ',')) {
    std::string item(TrimBlanks(raw));
    bool negated = !item.empty() && item[0] == '!';
    std::string name = negated ? item.substr(1) : item;
    if (first) {
      out->negated = negated;
      first = false;
    } else if (negated && !out->negated) {
      return Failure{"invalid require_auth", errors::New("negative require_auth method " + errors::Quote(name) +
                                                         " cannot be mixed with non-negative methods")};
    } else if (!negated && out->negated) {
      return Failure{"invalid require_auth",
                     errors::New("require_auth method " + errors::Quote(name) + " cannot be mixed with negative methods")};
    }
    // The name without its '!' must be a known method; an empty item from ",," fails here.
    if (!kMethods.count(name)) {
      return Failure{"invalid require_auth", errors::New("invalid require_auth method: " + errors::Quote(name))};
    }
    // A repeat such as "md5,md5" is refused; the message quotes the item with any '!'.
    if (!out->methods.insert(name).second) {
      return Failure{"invalid require_auth",
                     errors::New("require_auth method " + errors::Quote(item) + " is specified more than once")};
    }
  }
  return std::nullopt;
}

// Takes `key` out of the settings; nullopt when it is not there.
std::optional<std::string> Take(Settings& st, const std::string& key) {
  auto it = st.find(key);
  if (it == st.end()) return std::nullopt;
  // The value is moved out before the entry is erased, so the key is gone even if parsing then
  // fails.
  std::string v = std::move(it->second);
  st.erase(it);
  return v;
}

std::optional<Failure> TakeInt32(Settings& st, const std::string& key, int32_t* out) {
  auto v = Take(st, key);
  if (!v) return std::nullopt;
  auto [n, err] = ParseInt(*v, 32);
  // On failure *out keeps its earlier value.
  if (err) return Failure{"cannot parse " + key, err};
  *out = static_cast<int32_t>(n);
  return std::nullopt;
}

std::optional<Failure> TakeDuration(Settings& st, const std::string& key, std::chrono::nanoseconds* out) {
  auto v = Take(st, key);
  if (!v) return std::nullopt;
  auto [d, err] = ParseDuration(*v);
  if (err) return Failure{"cannot parse " + key, err};
  *out = d;
  return std::nullopt;
}

// The client's keys, then the pool's keys, in this order; each is taken out
// of the settings so that it never reaches the server.
std::optional<Failure> TakeClientAndPoolKeys(Settings& st, ConnSettings& conn, PoolSettings& pool) {
  // Any failure stops at once, leaving later keys still in the settings.
  if (auto f = TakeInt32(st, "statement_cache_capacity", &conn.statementCacheCapacity)) return f;
  if (auto f = TakeInt32(st, "description_cache_capacity", &conn.descriptionCacheCapacity)) return f;
  if (auto mode = Take(st, "default_query_exec_mode")) {
    static const std::pair<const char*, QueryExecMode> kModes[] = {
        {"cache_statement", QueryExecMode::CacheStatement}, {"cache_describe", QueryExecMode::CacheDescribe},
        {"describe_exec", QueryExecMode::DescribeExec},     {"exec", QueryExecMode::Exec},
        {"simple_protocol", QueryExecMode::SimpleProtocol},
    };
    bool known = false;
    for (const auto& [name, m] : kModes) {
      if (*mode == name) {
        // The text must match a mode name exactly; nothing else is accepted.
        conn.queryExecMode = m;
        known = true;
      }
    }
    if (!known) return Failure{"invalid default_query_exec_mode", errors::New("unknown value " + errors::Quote(*mode))};
  }
  // Set before parsing, so a missing key leaves the default in place.
  pool.maxConns = DefaultMaxConns();
  if (auto f = TakeInt32(st, "pool_max_conns", &pool.maxConns)) return f;
  // An explicit value below 1 is refused.
  if (pool.maxConns < 1) return Failure{"pool_max_conns too small", errors::Error()};
  if (auto f = TakeInt32(st, "pool_min_conns", &pool.minConns)) return f;
  if (auto f = TakeInt32(st, "pool_min_idle_conns", &pool.minIdleConns)) return f;
  if (auto f = TakeDuration(st, "pool_max_conn_lifetime", &pool.maxConnLifetime)) return f;
  if (auto f = TakeDuration(st, "pool_max_conn_idle_time", &pool.maxConnIdleTime)) return f;
  if (auto f = TakeDuration(st, "pool_health_check_period", &pool.healthCheckPeriod)) return f;
  if (auto f = TakeDuration(st, "pool_max_conn_lifetime_jitter", &pool.maxConnLifetimeJitter)) return f;
  return std::nullopt;
}

// A missing key reads as empty, the same as an empty value.
std::string Get(const Settings& st, const std::string& key) {
  auto it = st.find(key);
  return it == st.end() ? std::string() : it->second;
}

// Settings that reach the operating system or OpenSSL as C strings (host
// names, socket directories, server names, file paths): a NUL byte would
// silently cut them short.
std::optional<Failure> RefuseNulBytes(const Settings& st) {
  static const char* const kKeys[] = {"host", "passfile", "servicefile", "sslrootcert", "sslcert", "sslkey"};
  for (const char* key : kKeys) {
    auto it = st.find(key);
    if (it != st.end() && it->second.find('\0') != std::string::npos) {
      return Failure{std::string("invalid ") + key, errors::New(std::string(key) + " contains a NUL byte")};
    }
  }
  return std::nullopt;
}

// Builds the connection, client and pool settings from the merged settings.
// `urlHosts`, when not empty, are the hosts of the string's URL one by one,
// in place of the merged `host` list.
std::optional<Failure> Build(Settings st, const std::vector<std::string>& urlHosts, Config& config) {
  // Keys read through Get stay in `st`; they are left out of startup parameters only because
  // kConnectionKeys lists them.
  ConnSettings& c = config.conn;
  c.database = Get(st, "database");
  c.user = Get(st, "user");
  c.password = Get(st, "password");
  c.krbsrvname = Get(st, "krbsrvname");
  c.krbspn = Get(st, "krbspn");

  // Zero leaves the timeout at its prior value; only a positive count of seconds is stored.
  if (st.count("connect_timeout")) {
    auto [secs, err] = ParseInt(st["connect_timeout"], 64);
    if (err) return Failure{"invalid connect_timeout", err};
    if (secs < 0) return Failure{"invalid connect_timeout", errors::New("negative timeout")};
    if (secs > 0) c.connectTimeoutSeconds = secs;
  }

  const bool direct = Get(st, "sslnegotiation") == "direct";
  const std::string hostList = Get(st, "host"), portList = Get(st, "port");
  // URL hosts replace the merged host list entirely.
  std::vector<std::string> hosts = urlHosts;
  if (hosts.empty()) {
    for (std::string_view h : Split(hostList, ',')) hosts.emplace_back(h);
  }
  const std::vector<std::string_view> ports = Split(portList, ',');
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    // Ports pair with hosts by position, and hosts past the end use the first port: hosts "a,b,c"
    // with ports "5432,5433" give c port 5432.
    auto [port, err] = ParseUint16(i < ports.size() ? ports[i] : ports[0]);
    if (err) return Failure{"invalid port", err};
    if (port == 0) return Failure{"invalid port", errors::New("outside range")};
    // Socket directories take no TLS choices and become a single target each.
    if (IsSocketDirectory(host)) {
      c.targets.push_back(TargetEntry{host, port, true, std::nullopt});
      continue;
    }
    // One target per TLS choice, so a network host may appear several times in a row.
    auto [choices, tlsErr] = BuildTlsChoices(st, host, direct);
    if (tlsErr) return Failure{"failed to configure TLS", tlsErr};
    for (auto& choice : choices) c.targets.push_back(TargetEntry{host, port, false, std::move(choice)});
  }
  c.directTls = direct;

  // The passfile is read only when no password was given, using the first target; a socket
  // directory is looked up as "localhost".
  if (c.password.empty() && !c.targets.empty() && st.count("passfile")) {
    const TargetEntry& first = c.targets.front();
    auto pw = LookupPassfile(st["passfile"], first.socketDir ? "localhost" : first.host, std::to_string(first.port),
                             c.database, c.user);
    if (pw) c.password = *pw;
  }

  {
    static const std::pair<const char*, TargetSessionAttrs> kAttrs[] = {
        {"any", TargetSessionAttrs::Any},         {"read-write", TargetSessionAttrs::ReadWrite},
        {"read-only", TargetSessionAttrs::ReadOnly}, {"primary", TargetSessionAttrs::Primary},
        {"standby", TargetSessionAttrs::Standby}, {"prefer-standby", TargetSessionAttrs::PreferStandby},
    };
    // "any" applies when the key is absent; an unknown value fails below.
    std::string value = st.count("target_session_attrs") ? st["target_session_attrs"] : "any";
    bool known = false;
    for (const auto& [name, attrs] : kAttrs) {
      if (value == name) {
        c.targetSessionAttrs = attrs;
        known = true;
      }
    }
    if (!known) return Failure{"unknown target_session_attrs value: " + value, errors::Error()};
  }

  if (st.count("min_protocol_version")) {
    const std::string& v = st["min_protocol_version"];
    auto p = ProtocolFromText(v);
    if (!p) {
      return Failure{"invalid min_protocol_version: " + errors::Quote(v),
                     errors::New("invalid protocol version: " + errors::Quote(v))};
    }
    c.minProtocol = *p;
  }
  if (st.count("max_protocol_version")) {
    const std::string& v = st["max_protocol_version"];
    auto p = ProtocolFromText(v);
    if (!p) {
      return Failure{"invalid max_protocol_version: " + errors::Quote(v),
                     errors::New("invalid protocol version: " + errors::Quote(v))};
    }
    c.maxProtocol = *p;
    if (c.maxProtocol < c.minProtocol) {
      return Failure{"min_protocol_version cannot be greater than max_protocol_version", errors::Error()};
    }
  } else {
    // Without a maximum, the maximum equals the minimum, which is 3.0 unless set.
    c.maxProtocol = c.minProtocol;
  }

  {
    std::string v = Get(st, "channel_binding");
    // Empty or absent means prefer.
    if (v.empty() || v == "prefer") {
      c.channelBinding = ChannelBinding::Prefer;
    } else if (v == "disable") {
      c.channelBinding = ChannelBinding::Disable;
    } else if (v == "require") {
      c.channelBinding = ChannelBinding::Require;
    } else {
      return Failure{"unknown channel_binding value: " + v, errors::Error()};
    }
  }

  if (auto f = ParseRequireAuth(Get(st, "require_auth"), &c.requireAuth)) return f;

  // After this step the client and pool keys are no longer in `st`.
  if (auto f = TakeClientAndPoolKeys(st, c, config.pool)) return f;

  // Every remaining key that is not a connection key is sent to the server as a startup parameter.
  for (auto& [k, v] : st) {
    // A nameless parameter cannot be sent: an empty name ends the list.
    if (k.empty() || kConnectionKeys.count(k)) continue;
    c.startupParams[k] = v;
  }
  return std::nullopt;
}

}  // namespace

std::pair<Config, errors::Error> ParseConfig(std::string_view connString) {
  auto fail = [&](std::string message, errors::Error inner) {
    return std::pair{Config{}, errors::Make<ParseConfigError>(std::string(connString), std::move(message),
                                                              std::move(inner))};
  };

  Settings own;
  std::vector<std::string> urlHosts;
  // A URL or keyword/value text; an empty string leaves only the defaults and the environment.
  if (HasUrlPrefix(connString)) {
    auto [url, err] = ParseUrl(connString);
    if (err) return fail("failed to parse as URL", err);
    auto [st, splitErr] = UrlSettings(url, &urlHosts);
    if (splitErr) return fail("failed to parse as URL", splitErr);
    own = std::move(st);
  } else if (!connString.empty()) {
    auto [pairs, err] = ParseKeywordValue(connString);
    if (err) return fail("failed to parse as keyword/value", err);
    for (auto& p : pairs) {
      if (p.key == "user" && p.value.empty()) continue;  // keeps the user of the earlier layers
      own[p.key] = std::move(p.value);
    }
  }

  const Settings defaults = DefaultSettings();
  const Settings environment = EnvironmentSettings();
  // Precedence from low to high: defaults, environment, then the string's own settings.
  Settings merged = defaults;
  Merge(merged, environment);
  Merge(merged, own);
  // Checked before ReadService uses servicefile as a path.
  if (auto f = RefuseNulBytes(merged)) return fail(std::move(f->message), std::move(f->inner));
  if (merged.count("service")) {
    auto [service, err] = ReadService(Get(merged, "servicefile"), merged["service"]);
    if (err) return fail("failed to read service", err);
    // Rebuilt so the service sits above the environment but below the string's own settings.
    merged = defaults;
    Merge(merged, environment);
    Merge(merged, service);
    Merge(merged, own);
    if (auto f = RefuseNulBytes(merged)) return fail(std::move(f->message), std::move(f->inner));
  }

  Config config;
  config.connString = std::string(connString);
  // The string's URL hosts, if any, replace the merged host list.
  if (auto f = Build(std::move(merged), urlHosts, config)) return fail(std::move(f->message), std::move(f->inner));
  return {std::move(config), errors::Error()};
}

}  // namespace pg
