/*
 * Runs SQL statements over one PostgreSQL session in the mode that ConnSettings picks, and keeps
 * per-connection LRU caches of prepared statements and of statement descriptions. Each public call
 * goes through RunOn, or repeats its checks. RunOn checks the session and the context, sets the
 * deadline for the call and hands off to a short-lived ConnRunner. The runner first closes the
 * statements queued for closing, then sends one batch of frontend messages for the mode and reads
 * up to ReadyForQuery into an Outcome. Caches sits behind a shared_ptr so a QueryResult's
 * scan-failure callback can drop a statement after the call has returned.
 */
#include "internal/pg/conn.h"

#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/pg/protocol/codec.h"
#include "internal/pg/auth/digest.h"

namespace pg {

namespace {

// Prepared statements are named this prefix and a digest of their text.
constexpr std::string_view kStatementPrefix = "kestrelon_";

// Prefixed to the server's error when it came after ParseComplete, that is, when the statement
// exists on the server even though preparing failed.
constexpr const char* kPrepareFailedAfterParse = "prepare failed after ParseComplete: ";
// Returned before anything is sent when the mode needs the statement cache and its capacity is
// zero or negative.
constexpr const char* kStatementCacheDisabled =
    "cache_statement mode cannot be used with the statement cache disabled";
// Returned before anything is sent when the mode needs the description cache and its capacity is
// zero or negative.
constexpr const char* kDescriptionCacheDisabled =
    "cache_describe mode cannot be used with the description cache disabled";
// The simple protocol writes arguments into the text as literals, so Run refuses it unless the
// session reports this parameter value.
constexpr const char* kNeedsConformingStrings =
    "simple protocol queries must be run with standard_conforming_strings=on";
// Checked against the session's reported parameter before any argument is written into the text.
constexpr const char* kNeedsUtf8 = "simple protocol queries must be run with client_encoding=UTF8";

// What the server said about a statement: its parameter types and columns.
struct Description {
  // One type OID per parameter, in order; Encode requires exactly this many arguments.
  std::vector<uint32_t> paramOids;
  // Empty when the statement returns no rows (NoData).
  std::vector<FieldDescription> fields;
};

// The name is derived from the text by Conn::StatementName, so the same text always maps to the
// same server-side name.
struct PreparedStatement {
  std::string name;
  Description desc;
};

// A least-recently-used map from statement text to V.
template <class V>
class Lru {
 public:
  // With a capacity of zero or less, Put evicts the entry it has just added; Run and PrepareOnly
  // avoid this by checking the capacity first.
  explicit Lru(int capacity) : capacity_(capacity) {}

  // Moves the hit to the front, so it becomes the last to be evicted. The pointer refers into a
  // list node, which splice does not move; it stays valid until that key is removed or evicted,
  // and callers copy the value out while holding the lock.
  V* Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Adds or replaces; returns the entries pushed out.
  std::vector<V> Put(const std::string& key, V value) {
    std::vector<V> evicted;
    if (auto* old = Get(key)) {
      evicted.push_back(std::move(*old));
      *old = std::move(value);
      return evicted;
    }
    // A new key goes to the front; entries are then dropped from the back until the size fits.
    // Example: with capacity 2, putting A, then B, then C evicts A.
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    while (static_cast<int64_t>(order_.size()) > capacity_) {
      auto last = std::prev(order_.end());
      evicted.push_back(std::move(last->second));
      index_.erase(last->first);
      order_.erase(last);
    }
    return evicted;
  }

  // Moves the value out and forgets the key; returns nullopt when the key is absent.
  std::optional<V> Remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }

  size_t Size() const { return order_.size(); }

 private:
  // Signed and 64-bit, so the comparison with the list size in Put is not done in unsigned
  // arithmetic.
  int64_t capacity_;
  // Ordered from most recently used at the front to least recently used at the back.
  std::list<std::pair<std::string, V>> order_;
  // Points into order_; list iterators stay valid across splice and across erasure of other nodes.
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// The connection's caches. Shared with the rows it hands out, which drop a
// statement whose row could not be scanned.
struct Caches {
  Caches(int statementCapacity, int descriptionCapacity)
      : statements(statementCapacity), descriptions(descriptionCapacity) {}

  // Guards statements, descriptions and toClose. It is not held during network exchanges, so other
  // threads (for example, rows' scan-failure callbacks) only wait for map updates.
  std::mutex mu;
  Lru<PreparedStatement> statements;
  Lru<Description> descriptions;
  // Prepared statements to close before the next statement.
  std::vector<std::string> toClose;

  // The caller must hold mu. A linear scan keeps each name queued at most once, so a statement is
  // not closed twice in one batch.
  void QueueClose(const std::string& name) {
    for (const auto& n : toClose) {
      if (n == name) return;
    }
    toClose.push_back(name);
  }

  // Drops the prepared statement for `sql` after a failed run; it is closed
  // before the next statement. A description learned for `sql` stays: each
  // run parses the statement again, so a failure leaves nothing stale.
  void DropStatement(const std::string& sql) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto ps = statements.Remove(sql)) QueueClose(ps->name);
  }
};

// Everything one run brought back.
struct Outcome {
  // Column descriptions for the first result set, taken either from the cached description or from
  // the reply.
  std::vector<FieldDescription> fields;
  // Set once fields are known; a later RowDescription then no longer replaces them.
  bool haveFields = false;
  // Either every row of the first result set (Query) or only its first row (Run and Exec).
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool hasRow = false;
  // The first error seen before any DataRow arrived.
  errors::Error errBeforeRow;
  // The first error seen after at least one DataRow arrived.
  errors::Error errAfterRow;
  std::string commandTag;
  bool haveTag = false;

  // Records only the first error of each phase. Example: a server error after two DataRows goes to
  // errAfterRow, and a later error is dropped.
  void Fail(errors::Error err) {
    if (hasRow) {
      if (!errAfterRow) errAfterRow = std::move(err);
    } else if (!errBeforeRow) {
      errBeforeRow = std::move(err);
    }
  }
  bool Failed() const { return errBeforeRow || errAfterRow; }
};

errors::Error ArgCountError(size_t expected, size_t got) {
  return errors::New("expected " + std::to_string(expected) + " arguments, got " + std::to_string(got));
}

errors::Error EncodeArgError(size_t i, errors::Error inner) {
  return errors::Wrap("failed to encode args[" + std::to_string(i) + "]: " + inner.Text(), inner);
}

// Bytes of 0x80 and above count as identifier characters, so "$1" right after a multibyte
// identifier is treated as part of that identifier.
bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Like IdentChar but without digits, since a dollar-quote tag cannot start with one.
bool TagStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Writes the arguments into the statement text for the simple protocol:
// each placeholder $n outside literals, quoted identifiers and comments
// becomes a space, the argument as an SQL literal and a space.
std::pair<std::string, errors::Error> WriteArgsIntoSql(std::string_view sql, const std::vector<Arg>& args) {
  // The byte range [begin, end) of "$n" in the text, together with its number n.
  struct Placeholder {
    size_t begin, end;
    size_t n;
  };
  std::vector<Placeholder> found;
  // The highest placeholder number must equal the argument count. Example: "$1, $3" needs 3
  // arguments, while "$2, $2" with 1 argument fails.
  size_t maxN = 0;
  const size_t len = sql.size();
  size_t i = 0;
  while (i < len) {
    const char c = sql[i];
    // A '$' right after an identifier character, as in "a$1", is part of the identifier, so it is
    // neither a placeholder nor a dollar quote.
    const bool afterIdent = i > 0 && IdentChar(sql[i - 1]);
    if (c == '\'') {
      // An E'' string takes backslash escapes.
      const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && !(i > 1 && IdentChar(sql[i - 2]));
      ++i;
      while (i < len) {
        if (escapes && sql[i] == '\\') {
          // Skips the backslash and the character it escapes, so "\'" does not end the string. The
          // index may pass len, which ends both loops.
          i += 2;
          continue;
        }
        if (sql[i] == '\'') {
          ++i;
          break;
        }
        ++i;
      }
    } else if (c == '"') {
      // A doubled "" closes the identifier and reopens it at once, which scans the same as one
      // identifier.
      ++i;
      while (i < len && sql[i] != '"') ++i;
      ++i;
    } else if (c == '-' && i + 1 < len && sql[i + 1] == '-') {
      while (i < len && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < len && sql[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < len && depth > 0) {
        if (sql[i] == '/' && i + 1 < len && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < len && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '$' && !afterIdent && i + 1 < len && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      // Reads every digit of the number but stops growing n at 1000000 to avoid overflow. Such a
      // number exceeds any argument count that can pass the check below.
      size_t j = i + 1;
      size_t n = 0;
      while (j < len && sql[j] >= '0' && sql[j] <= '9') {
        if (n < 1000000) n = n * 10 + (sql[j] - '0');
        ++j;
      }
      found.push_back({i, j, n});
      if (n > maxN) maxN = n;
      i = j;
    } else if (c == '$' && !afterIdent) {
      // A dollar-quoted string: $tag$ ... $tag$.
      size_t j = i + 1;
      if (j < len && TagStart(sql[j])) {
        while (j < len && (TagStart(sql[j]) || (sql[j] >= '0' && sql[j] <= '9'))) ++j;
      }
      if (j < len && sql[j] == '$') {
        const std::string_view tag = sql.substr(i, j + 1 - i);
        const size_t close = sql.find(tag, j + 1);
        i = close == std::string_view::npos ? len : close + tag.size();
      } else {
        // A '$' that starts no tag, as in "$x ", is skipped on its own.
        ++i;
      }
    } else {
      ++i;
    }
  }
  // Checked before any literal is written, so a count error comes back without encoding anything.
  if (maxN != args.size()) return {"", ArgCountError(maxN, args.size())};
  std::string out;
  // The reserve is only an estimate of the final size; the string still grows if the literals are
  // longer.
  out.reserve(sql.size() + 16 * args.size());
  size_t at = 0;
  for (const auto& p : found) {
    out.append(sql.substr(at, p.begin - at));
    // "$0" is copied back unchanged; it needs no argument because maxN ignores it.
    if (p.n == 0) {
      out.append(sql.substr(p.begin, p.end - p.begin));  // "$0" is no placeholder
    } else {
      // The spaces keep each literal a separate token from the text on either side of the
      // placeholder.
      out += ' ';
      if (errors::Error err = AppendLiteral(out, args[p.n - 1])) return {"", EncodeArgError(p.n - 1, err)};
      out += ' ';
    }
    // The text after the last placeholder is appended after the loop.
    at = p.end;
  }
  out.append(sql.substr(at));
  return {std::move(out), {}};
}

}  // namespace

// The caches are shared with the QueryResults that Run hands out; exchanges counts the batches
// sent.
struct Conn::Impl {
  std::shared_ptr<Caches> caches;
  uint64_t exchanges = 0;
};

// A prefix of the SHA-256 digest of the text, in lower hex, after the fixed prefix: equal texts
// share a name, and this is how cache_statement finds its server-side statement.
std::string Conn::StatementName(std::string_view sql) {
  return std::string(kStatementPrefix) + LowerHex(Sha256(sql).substr(0, 24));
}

Conn::Conn(std::unique_ptr<Session> session, ConnSettings settings)
    : session_(std::move(session)), settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {
  // The capacities are taken from the settings as given; Run rejects a caching mode whose capacity
  // is not positive.
  impl_->caches = std::make_shared<Caches>(settings_.statementCacheCapacity, settings_.descriptionCacheCapacity);
}

Conn::~Conn() {
  // A connection that is still open when it is destroyed is closed hard, without the grace period
  // that Close gives.
  if (session_ && !session_->Closed()) session_->CloseHard();
}

bool Conn::IsClosed() const { return !session_ || session_->Closed(); }

// Reports idle when there is no session.
char Conn::TxStatus() const { return session_ ? session_->TxStatus() : 'I'; }

uint64_t Conn::Exchanges() const { return impl_->exchanges; }

// Without a session, Close does nothing.
void Conn::Close(std::chrono::nanoseconds grace) {
  if (session_) session_->Terminate(grace);
}

namespace {

// Sets the session's deadline from the context for one operation.
class DeadlineScope {
 public:
  // Every operation gets the context's deadline; the destructor clears it on every way out of the
  // scope, so later operations on the session start with none.
  DeadlineScope(Session& s, const Context& ctx) : s_(s) { s_.SetDeadline(ctx.Deadline()); }
  ~DeadlineScope() { s_.SetDeadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Session& s_;
};

// The statement machinery, kept out of the header.
class ConnRunner {
 public:
  // Holds references only; a runner lives for one call, and the settings, caches and counter must
  // outlive it.
  ConnRunner(Session& session, const ConnSettings& settings, Caches& caches, uint64_t& exchanges)
      : s_(session), settings_(settings), caches_(caches), exchanges_(exchanges) {}

  // Order matters: the checks that send nothing come first. CloseQueued runs before the statement
  // so that names evicted earlier are freed on the server first. After a failure in
  // cache_statement mode, the statement is dropped so the next run prepares it again.
  Outcome Run(std::string_view sqlView, const std::vector<Arg>& args, bool allRows) {
    Outcome out;
    // Query keeps every row of the first result set; Run and Exec keep only its first row.
    allRows_ = allRows;
    const std::string sql(sqlView);
    const QueryExecMode mode = settings_.queryExecMode;

    // Checks that send nothing.
    if (mode == QueryExecMode::CacheStatement && settings_.statementCacheCapacity <= 0) {
      out.errBeforeRow = errors::New(kStatementCacheDisabled);
      return out;
    }
    if (mode == QueryExecMode::CacheDescribe && settings_.descriptionCacheCapacity <= 0) {
      out.errBeforeRow = errors::New(kDescriptionCacheDisabled);
      return out;
    }
    std::string simpleSql;
    if (mode == QueryExecMode::SimpleProtocol) {
      if (s_.Parameter("standard_conforming_strings") != "on") {
        out.errBeforeRow = errors::New(kNeedsConformingStrings);
        return out;
      }
      if (s_.Parameter("client_encoding") != "UTF8") {
        out.errBeforeRow = errors::New(kNeedsUtf8);
        return out;
      }
      auto [text, err] = WriteArgsIntoSql(sql, args);
      if (err) {
        out.errBeforeRow = err;
        return out;
      }
      simpleSql = std::move(text);
    }

    if (errors::Error err = CloseQueued()) {
      out.errBeforeRow = err;
      return out;
    }

    switch (mode) {
      case QueryExecMode::CacheStatement: RunCacheStatement(out, sql, args); break;
      case QueryExecMode::CacheDescribe: RunCacheDescribe(out, sql, args); break;
      case QueryExecMode::DescribeExec: RunDescribeExec(out, sql, args); break;
      case QueryExecMode::Exec: RunExec(out, sql, args); break;
      case QueryExecMode::SimpleProtocol: RunSimple(out, simpleSql); break;
    }
    if (out.Failed() && mode == QueryExecMode::CacheStatement) caches_.DropStatement(sql);
    return out;
  }

  // The caching part of a run in the cache_statement and cache_describe
  // modes, without the run: what Run would prepare or describe first.
  errors::Error PrepareOnly(const std::string& sql) {
    const QueryExecMode mode = settings_.queryExecMode;
    const bool statements = mode == QueryExecMode::CacheStatement && settings_.statementCacheCapacity > 0;
    const bool descriptions = mode == QueryExecMode::CacheDescribe && settings_.descriptionCacheCapacity > 0;
    if (!statements && !descriptions) return {};
    {
      std::lock_guard<std::mutex> lock(caches_.mu);
      if (statements ? caches_.statements.Get(sql) != nullptr : caches_.descriptions.Get(sql) != nullptr) return {};
    }
    if (errors::Error err = CloseQueued()) return err;
    PreparedStatement ps;
    if (statements) ps.name = Conn::StatementName(sql);
    bool parsed = false;
    errors::Error err = Prepare(ps.name, sql, ps.desc, parsed);
    // Held to the end: queueing and Put both need mu.
    std::lock_guard<std::mutex> lock(caches_.mu);
    if (err) {
      // ParseComplete means the named statement exists on the server although the Describe failed,
      // so it is queued for closing.
      if (statements && parsed) caches_.QueueClose(ps.name);
      return err;
    }
    if (statements) {
      for (auto& evicted : caches_.statements.Put(sql, ps)) caches_.QueueClose(evicted.name);
    } else {
      caches_.descriptions.Put(sql, std::move(ps.desc));
    }
    return {};
  }

 private:
  // Every batch sent counts as one exchange, whatever its reply.
  errors::Error Send(const std::string& bytes) {
    ++exchanges_;
    return s_.Send(bytes);
  }

  // Closes the prepared statements that were pushed out of the cache or
  // belonged to failed runs: Close for each, then Sync.
  errors::Error CloseQueued() {
    // The swap takes the whole queue under the lock; names queued while this batch is in flight
    // wait for the next statement.
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(caches_.mu);
      names.swap(caches_.toClose);
    }
    if (names.empty()) return {};
    std::string buf;
    for (const auto& n : names) fe::Close(buf, 'S', n);
    fe::Sync(buf);
    if (errors::Error err = Send(buf)) return err;
    for (;;) {
      auto [msg, err] = s_.Receive();
      if (err) return err;
      if (auto* er = std::get_if<ErrorResponse>(&msg)) {
        // Closing is cleanup: a refusal does not stop the statement.
        if (s_.Closed()) return errors::Make<ServerError>(er->fields);
      } else if (std::holds_alternative<ReadyForQuery>(msg)) {
        return {};
      } else if (!Ignorable(msg) && !std::holds_alternative<CloseComplete>(msg)) {
        return Unexpected(msg);
      }
    }
  }

  // Asynchronous messages that can arrive at any point and are skipped wherever replies are read.
  static bool Ignorable(const BackendMessage& m) {
    return std::holds_alternative<NoticeResponse>(m) || std::holds_alternative<ParameterStatus>(m) ||
           std::holds_alternative<NotificationResponse>(m);
  }

  // A message that cannot come at this point: the session is out of step
  // and is closed.
  errors::Error Unexpected(const BackendMessage& m) {
    s_.CloseHard();
    return errors::New("unexpected message " + MessageName(m));
  }

  // Parse, Describe (statement) and Sync; read up to ReadyForQuery.
  // `parsed` tells whether the server sent ParseComplete.
  errors::Error Prepare(const std::string& name, const std::string& sql, Description& desc, bool& parsed) {
    std::string buf;
    fe::Parse(buf, name, sql, {});
    fe::Describe(buf, 'S', name);
    fe::Sync(buf);
    parsed = false;
    if (errors::Error err = Send(buf)) return err;
    errors::Error serverErr;
    for (;;) {
      auto [msg, err] = s_.Receive();
      if (err) return serverErr ? serverErr : err;
      if (std::holds_alternative<ParseComplete>(msg)) {
        parsed = true;
      } else if (auto* pd = std::get_if<ParameterDescription>(&msg)) {
        desc.paramOids = pd->oids;
      } else if (auto* rd = std::get_if<RowDescription>(&msg)) {
        desc.fields = rd->fields;
      } else if (std::holds_alternative<NoData>(msg)) {
        desc.fields.clear();
      } else if (auto* er = std::get_if<ErrorResponse>(&msg)) {
        if (!serverErr) {
          errors::Error se = errors::Make<ServerError>(er->fields);
          serverErr = parsed ? errors::Wrap(kPrepareFailedAfterParse + se.Text(), se) : se;
        }
        if (s_.Closed()) return serverErr;
      } else if (std::holds_alternative<ReadyForQuery>(msg)) {
        return serverErr;
      } else if (!Ignorable(msg)) {
        return Unexpected(msg);
      }
    }
  }

  // Counts and encodes the arguments for the described parameters.
  errors::Error Encode(const Description& desc, const std::vector<Arg>& args, std::vector<int16_t>& formats,
                       std::vector<std::optional<std::string>>& values) {
    // The argument count must equal the described parameter count before anything is encoded.
    if (desc.paramOids.size() != args.size()) return ArgCountError(desc.paramOids.size(), args.size());
    formats.resize(args.size());
    values.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (errors::Error err = EncodeParam(args[i], desc.paramOids[i], formats[i], values[i])) {
        return EncodeArgError(i, err);
      }
    }
    return {};
  }

  // One format per result column, chosen from the column's type OID; it is sent in Bind and
  // recorded in the fields.
  static std::vector<int16_t> ResultFormats(const std::vector<FieldDescription>& fields) {
    std::vector<int16_t> f;
    f.reserve(fields.size());
    for (const auto& fd : fields) f.push_back(ResultFormat(fd.typeOid));
    return f;
  }

  // Known columns with the formats they were asked for in.
  static std::vector<FieldDescription> WithFormats(std::vector<FieldDescription> fields,
                                                   const std::vector<int16_t>& formats) {
    // Stops at the shorter of the two lists.
    for (size_t i = 0; i < fields.size() && i < formats.size(); ++i) fields[i].format = formats[i];
    return fields;
  }

  // Reads the answer to an executing batch up to ReadyForQuery.
  void ReadResult(Outcome& out) {
    // Only the first result set is kept: once a CommandComplete follows a RowDescription, later
    // rows and descriptions are skipped. The tag comes from the first CommandComplete. Example:
    // for "BEGIN; SELECT 1" the tag is "BEGIN" and the rows come from the SELECT.
    bool firstSetDone = false;
    for (;;) {
      auto [msg, err] = s_.Receive();
      if (err) {
        out.Fail(err);
        return;
      }
      if (auto* dr = std::get_if<DataRow>(&msg)) {
        if (firstSetDone) continue;
        // hasRow is set for every DataRow of the first result set, even when the row itself is not
        // kept.
        if (allRows_ || out.rows.empty()) out.rows.push_back(std::move(dr->values));
        out.hasRow = true;
      } else if (auto* rd = std::get_if<RowDescription>(&msg)) {
        if (!out.haveFields && !firstSetDone) {
          out.fields = std::move(rd->fields);
          out.haveFields = true;
        }
      } else if (auto* cc = std::get_if<CommandComplete>(&msg)) {
        if (!out.haveTag) {
          out.commandTag = cc->tag;
          out.haveTag = true;
        }
        if (out.haveFields) firstSetDone = true;
      } else if (auto* er = std::get_if<ErrorResponse>(&msg)) {
        out.Fail(errors::Make<ServerError>(er->fields));
        // The server still sends ReadyForQuery after an error, so reading goes on unless the
        // session has closed.
        if (s_.Closed()) return;
      } else if (std::holds_alternative<ReadyForQuery>(msg)) {
        return;
      } else if (std::holds_alternative<ParseComplete>(msg) || std::holds_alternative<BindComplete>(msg) ||
                 std::holds_alternative<NoData>(msg) || std::holds_alternative<EmptyQueryResponse>(msg) ||
                 std::holds_alternative<ParameterDescription>(msg) || Ignorable(msg)) {
        // nothing to keep
      } else {
        // Unexpected has already closed the session, so nothing more can be read.
        out.Fail(Unexpected(msg));
        return;
      }
    }
  }

  void Execute(Outcome& out, std::string buf) {
    if (errors::Error err = Send(buf)) {
      out.Fail(err);
      return;
    }
    ReadResult(out);
  }

  // Encodes the arguments for `desc` and sends, in one write after `head`
  // (a Parse that goes with them, or nothing): Bind (unnamed portal,
  // statement `stmt`), Describe (portal) when the columns are to be
  // described again, Execute and Sync.
  void BindAndExecute(Outcome& out, const Description& desc, const std::vector<Arg>& args, const std::string& stmt,
                      std::string head, bool describePortal) {
    std::vector<int16_t> formats;
    std::vector<std::optional<std::string>> values;
    if (errors::Error err = Encode(desc, args, formats, values)) {
      out.Fail(err);
      return;
    }
    // Without a portal Describe, the reply carries no RowDescription, so the columns come from the
    // description with the formats that Bind requests.
    const std::vector<int16_t> resultFormats = ResultFormats(desc.fields);
    if (!describePortal) {
      out.fields = WithFormats(desc.fields, resultFormats);
      out.haveFields = true;
    }
    // The head goes first so that Parse, Bind, Describe, Execute and Sync leave in a single write.
    std::string buf = std::move(head);
    fe::Bind(buf, "", stmt, formats, values, resultFormats);
    if (describePortal) fe::Describe(buf, 'P', "");
    fe::Execute(buf, "", 0);
    fe::Sync(buf);
    Execute(out, std::move(buf));
  }

  // The cached entry is copied under the lock, because the pointer from Get may go stale once mu
  // is released. An empty name means a cache miss.
  void RunCacheStatement(Outcome& out, const std::string& sql, const std::vector<Arg>& args) {
    PreparedStatement ps;
    {
      std::lock_guard<std::mutex> lock(caches_.mu);
      if (auto* cached = caches_.statements.Get(sql)) ps = *cached;
    }
    if (ps.name.empty()) {
      ps.name = Conn::StatementName(sql);
      bool parsed = false;
      if (errors::Error err = Prepare(ps.name, sql, ps.desc, parsed)) {
        if (parsed) {
          std::lock_guard<std::mutex> lock(caches_.mu);
          caches_.QueueClose(ps.name);
        }
        out.Fail(err);
        return;
      }
      std::lock_guard<std::mutex> lock(caches_.mu);
      for (auto& evicted : caches_.statements.Put(sql, ps)) caches_.QueueClose(evicted.name);
    }
    BindAndExecute(out, ps.desc, args, ps.name, "", false);
  }

  // The description is cached, but the unnamed statement is parsed again on every run; the columns
  // come from the portal Describe in the same reply.
  void RunCacheDescribe(Outcome& out, const std::string& sql, const std::vector<Arg>& args) {
    std::optional<Description> desc;
    {
      std::lock_guard<std::mutex> lock(caches_.mu);
      if (auto* cached = caches_.descriptions.Get(sql)) desc = *cached;
    }
    if (!desc) {
      Description d;
      bool parsed = false;
      if (errors::Error err = Prepare("", sql, d, parsed)) {
        out.Fail(err);
        return;
      }
      std::lock_guard<std::mutex> lock(caches_.mu);
      caches_.descriptions.Put(sql, d);
      desc = std::move(d);
    }
    std::string parse;
    // The cached parameter types are given to Parse, so the server uses the types that the
    // arguments were encoded for.
    fe::Parse(parse, "", sql, desc->paramOids);
    BindAndExecute(out, *desc, args, "", std::move(parse), true);
  }

  // Two exchanges per run: one to describe the unnamed statement and one to bind and execute it.
  void RunDescribeExec(Outcome& out, const std::string& sql, const std::vector<Arg>& args) {
    Description desc;
    bool parsed = false;
    if (errors::Error err = Prepare("", sql, desc, parsed)) {
      out.Fail(err);
      return;
    }
    BindAndExecute(out, desc, args, "", "", false);
  }

  // Nothing is described first: every argument is sent as text, the parameter types are left to
  // the server, and the result-format list is empty.
  void RunExec(Outcome& out, const std::string& sql, const std::vector<Arg>& args) {
    if (args.size() > 65535) {  // Bind counts them in 16 bits
      out.Fail(errors::New("extended protocol limited to 65535 parameters"));
      return;
    }
    std::vector<int16_t> formats(args.size(), kTextFormat);
    std::vector<std::optional<std::string>> values(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (errors::Error err = EncodeText(args[i], values[i])) {
        out.Fail(EncodeArgError(i, err));
        return;
      }
    }
    std::string buf;
    fe::Parse(buf, "", sql, {});
    fe::Bind(buf, "", "", formats, values, {});
    fe::Describe(buf, 'P', "");
    fe::Execute(buf, "", 0);
    fe::Sync(buf);
    Execute(out, std::move(buf));
  }

  // The text already carries its arguments as literals, written by WriteArgsIntoSql in Run.
  void RunSimple(Outcome& out, const std::string& sql) {
    std::string buf;
    fe::Query(buf, sql);
    Execute(out, std::move(buf));
  }

  Session& s_;
  const ConnSettings& settings_;
  Caches& caches_;
  uint64_t& exchanges_;
  // Set by Run on each call and read by ReadResult.
  bool allRows_ = false;
};

// Runs one statement, or fails before sending anything when the
// connection or the context cannot take it.
Outcome RunOn(Session* session, const ConnSettings& settings, Caches& caches, uint64_t& exchanges, const Context& ctx,
              std::string_view sql, const std::vector<Arg>& args, bool allRows) {
  Outcome out;
  if (!session || session->Closed()) {
    out.errBeforeRow = errors::New(kConnClosed);
    return out;
  }
  if (errors::Error err = ctx.Err()) {
    out.errBeforeRow = err;
    return out;
  }
  DeadlineScope deadline(*session, ctx);
  ConnRunner runner(*session, settings, caches, exchanges);
  return runner.Run(sql, args, allRows);
}

}  // namespace

// Returns only the first row. In cache_statement mode the scan-failure callback holds a weak_ptr,
// so it does nothing once the connection and its caches are gone.
QueryResult Conn::Run(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  Outcome o = RunOn(session_.get(), settings_, *impl_->caches, impl_->exchanges, ctx, sql, args, false);
  QueryResult r;
  r.errBeforeRow = std::move(o.errBeforeRow);
  r.fields = std::move(o.fields);
  r.hasRow = o.hasRow;
  if (!o.rows.empty()) r.values = std::move(o.rows.front());
  r.errAfterRow = std::move(o.errAfterRow);
  r.commandTag = std::move(o.commandTag);
  const QueryExecMode mode = settings_.queryExecMode;
  if (mode == QueryExecMode::CacheStatement) {
    std::weak_ptr<Caches> weak = impl_->caches;
    r.onScanFailure = [weak, text = std::string(sql)]() {
      if (auto c = weak.lock()) c->DropStatement(text);
    };
  }
  return r;
}

// An error before the first row takes precedence over one after it; rows are kept only as the
// first row and then discarded.
std::pair<std::string, errors::Error> Conn::Exec(const Context& ctx, std::string_view sql,
                                                 const std::vector<Arg>& args) {
  Outcome o = RunOn(session_.get(), settings_, *impl_->caches, impl_->exchanges, ctx, sql, args, false);
  if (o.errBeforeRow) return {"", o.errBeforeRow};
  if (o.errAfterRow) return {"", o.errAfterRow};
  return {o.commandTag, {}};
}

// Any error discards the rows read so far and returns empty Rows.
std::pair<Rows, errors::Error> Conn::Query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  Outcome o = RunOn(session_.get(), settings_, *impl_->caches, impl_->exchanges, ctx, sql, args, true);
  errors::Error err = o.errBeforeRow ? o.errBeforeRow : o.errAfterRow;
  if (err) return {Rows{}, err};
  Rows rows;
  rows.fields = std::move(o.fields);
  rows.rows = std::move(o.rows);
  rows.commandTag = std::move(o.commandTag);
  return {std::move(rows), errors::Error()};
}

// Repeats RunOn's checks; whether anything is sent depends on the mode and the cache contents, as
// PrepareOnly decides.
errors::Error Conn::Prepare(const Context& ctx, std::string_view sql) {
  if (IsClosed()) return errors::New(kConnClosed);
  if (errors::Error err = ctx.Err()) return err;
  DeadlineScope deadline(*session_, ctx);
  ConnRunner runner(*session_, settings_, *impl_->caches, impl_->exchanges);
  return runner.PrepareOnly(std::string(sql));
}

// SimpleQuery sends on its own rather than through a runner, so the exchange is counted here. The
// query text is only a comment, so the server runs nothing.
errors::Error Conn::Ping(const Context& ctx) {
  if (IsClosed()) return errors::New(kConnClosed);
  if (errors::Error err = ctx.Err()) return err;
  DeadlineScope deadline(*session_, ctx);
  ++impl_->exchanges;
  // The whole answer is read; nothing of it is kept.
  return SimpleQuery(*session_, "-- ping", 0).second;
}

}  // namespace pg
