#include "internal/pg/connect.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/pg/startup.h"

namespace pg {

namespace {

constexpr int64_t kDefaultConnectTimeoutSeconds = 120;

// SQLSTATEs after which no further target is tried: the same answer would
// come back from every server of the cluster.
bool StopsBuild(const errors::Error& err) {
  const ServerError* se = errors::As<ServerError>(err);
  if (!se) return false;
  const std::string code = se->Code();
  return code == "28P01" || code == "3D000" || code == "42501";
}

// `d` from now; a span past the clock's range ends at its far end instead
// of wrapping around into the past.
Clock::time_point FromNow(std::chrono::seconds d) {
  const Clock::time_point now = Clock::now();
  if (d >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + d;
}

// The errors' texts, one a line.
std::string JoinLines(const std::vector<errors::Error>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += '\n';
    out += errs[i].Text();
  }
  return out;
}

std::string TcpAddress(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// The targets in order, and the resolver's messages for hosts that gave none.
void BuildTargets(const ConnSettings& s, std::vector<Target>& targets, std::vector<errors::Error>& resolveErrs) {
  for (const TargetEntry& e : s.targets) {
    if (e.socketDir) {
      Target t;
      t.endpoint.network = "unix";
      t.endpoint.address = e.host + "/.s.PGSQL." + std::to_string(e.port);
      t.endpoint.host = e.host;
      t.endpoint.port = e.port;
      targets.push_back(std::move(t));
      continue;
    }
    auto [ips, err] = ResolveHost(e.host);
    if (err) {
      // The message names the host as written.
      resolveErrs.push_back(errors::Escaped(err));
      continue;
    }
    for (const std::string& ip : ips) {
      Target t;
      t.endpoint.network = "tcp";
      t.endpoint.address = TcpAddress(ip, e.port);
      t.endpoint.host = e.host;
      t.endpoint.port = e.port;
      t.endpoint.ip = ip;
      t.tls = e.tls;
      targets.push_back(std::move(t));
    }
  }
}

}  // namespace

// The entries come escaped from Connect, so that their line breaks are the
// only ones of the list's own.
std::string ConnectError::Text() const {
  std::string out =
      "failed to connect to `user=" + errors::EscapeText(user_) + " database=" + errors::EscapeText(database_) + "`:";
  const std::string list = JoinLines(errs_);
  if (list.find('\n') == std::string::npos) return out + " " + list;
  out += "\n\t";
  for (char c : list) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

std::pair<std::unique_ptr<Conn>, errors::Error> Connect(const Context& ctx, const ConnSettings& settings) {
  ConnSettings s = settings;
  if (!s.connectTimeoutSeconds || *s.connectTimeoutSeconds <= 0) {
    s.connectTimeoutSeconds.reset();
  }
  const bool dialLimitGiven = s.connectTimeoutSeconds.has_value();
  const auto timeout = std::chrono::seconds(s.connectTimeoutSeconds.value_or(kDefaultConnectTimeoutSeconds));
  if (!dialLimitGiven) s.connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;

  auto fail = [&](std::vector<errors::Error> errs) -> std::pair<std::unique_ptr<Conn>, errors::Error> {
    return {nullptr, errors::Make<ConnectError>(s.user, s.database, std::move(errs))};
  };

  std::vector<Target> targets;
  std::vector<errors::Error> errs;
  BuildTargets(s, targets, errs);
  if (targets.empty()) {
    std::string joined = JoinLines(errs);
    errors::Error inner = errs.empty() ? errors::New("no host to connect to") : errors::New(joined);
    if (errs.empty()) joined = inner.Text();
    return fail({errors::Wrap("hostname resolving error: " + joined, inner)});
  }

  auto newBudget = [&]() {
    Clock::time_point end = FromNow(timeout);
    if (auto d = ctx.Deadline(); d && *d < end) end = *d;
    return end;
  };
  auto dialLimit = [&]() -> std::optional<Clock::time_point> {
    if (!dialLimitGiven) return std::nullopt;
    return FromNow(timeout);
  };
  // Its text holds the host as written and whatever the server said.
  auto attemptError = [](const Target& t, const AttemptResult& r) {
    return errors::Escaped(errors::Make<AttemptError>(t.endpoint.address, t.endpoint.host, r.step, r.cause));
  };

  std::optional<size_t> noStandby;
  bool stopped = false;
  Clock::time_point budgetEnd{};
  for (size_t i = 0; i < targets.size(); ++i) {
    if (ctx.Cancelled()) {
      errs.push_back(ctx.Err());
      return fail(std::move(errs));
    }
    if (i == 0 || targets[i].endpoint.address != targets[i - 1].endpoint.address) budgetEnd = newBudget();
    AttemptResult r = RunAttempt(targets[i], s, budgetEnd, dialLimit(), false);
    if (r.session) return {std::make_unique<Conn>(std::move(r.session), s), errors::Error()};
    errors::Error err = attemptError(targets[i], r);
    errs.push_back(err);
    if (r.noStandby) noStandby = i;
    if (StopsBuild(err)) {
      stopped = true;
      break;
    }
  }

  if (!stopped && noStandby) {
    const Target& t = targets[*noStandby];
    AttemptResult r = RunAttempt(t, s, newBudget(), dialLimit(), true);
    if (r.session) return {std::make_unique<Conn>(std::move(r.session), s), errors::Error()};
    errs.push_back(attemptError(t, r));
  }
  return fail(std::move(errs));
}

}  // namespace pg
