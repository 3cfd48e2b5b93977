// Connection settings: both string forms, the layers (defaults, environment,
// service file, string), the password file, every setting's checks and
// texts, and password masking.
#include <gtest/gtest.h>
#include <sched.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pg/config/settings.h"
#include "internal/pg/config/settings_internal.h"
#include "support/cluster.h"

namespace {

using namespace std::chrono_literals;
using pg::ParseConfig;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearPgEnvironment();
    char tmpl[] = "/tmp/kestrelon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    passfile_ = dir_ + "/pgpass";
    servicefile_ = dir_ + "/pg_service.conf";
    setenv("PGPASSFILE", passfile_.c_str(), 1);
    setenv("PGSERVICEFILE", servicefile_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    testsupport::ClearPgEnvironment();
  }

  void Write(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

  // The error text of ParseConfig ("" on success).
  static std::string ErrorOf(std::string_view cs) {
    auto [config, err] = ParseConfig(cs);
    return err.Text();
  }

  static pg::Config MustParse(std::string_view cs) {
    auto [config, err] = ParseConfig(cs);
    EXPECT_FALSE(err) << cs << ": " << err.Text();
    return config;
  }

  // "host:port" for each target, with "+tls" for a TLS choice.
  static std::vector<std::string> Targets(const pg::Config& c) {
    std::vector<std::string> out;
    for (const auto& t : c.conn.targets) {
      out.push_back(t.host + ":" + std::to_string(t.port) + (t.tls ? "+tls" : ""));
    }
    return out;
  }

  std::string dir_, passfile_, servicefile_;
};

std::string DefaultSocketHost() {
  for (const char* d : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    struct stat st;
    if (stat(d, &st) == 0) return d;
  }
  return "localhost";
}

std::string OsUserName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// ---- forms and their failures ----

TEST_F(SettingsTest, ParseErrorsOfBothForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"POSTGRES://h/db", "cannot parse `POSTGRES://h/db`: failed to parse as keyword/value (invalid keyword/value)"},
      {"host=h port", "cannot parse `host=h port`: failed to parse as keyword/value (invalid keyword/value)"},
      {" = x", "cannot parse ` = x`: failed to parse as keyword/value (invalid keyword/value)"},
      {"a='b", "cannot parse `a='b`: failed to parse as keyword/value "
               "(unterminated quoted string in connection info string)"},
      {"a='b\\", "cannot parse `a='b\\`: failed to parse as keyword/value "
                 "(unterminated quoted string in connection info string)"},
      {"a=b\\", "cannot parse `a=b\\`: failed to parse as keyword/value (invalid backslash)"},
      {"postgres://h:x/db", "cannot parse `postgres://h:x/db`: failed to parse as URL (invalid port \":x\" after host)"},
      {"postgres://a:1,b:x/db",
       "cannot parse `postgres://a:1,b:x/db`: failed to parse as URL (invalid port \":x\" after host)"},
      {"postgres://h/d%zzb", "cannot parse `postgres://h/d%zzb`: failed to parse as URL (invalid URL escape \"%zz\")"},
      {"postgres://h%4/db", "cannot parse `postgres://h%4/db`: failed to parse as URL (invalid URL escape \"%4\")"},
      {"postgres://[::1/db", "cannot parse `postgres://[::1/db`: failed to parse as URL (missing ']' in host)"},
      {"postgres://h\"x/db",
       "cannot parse `postgres://h\"x/db`: failed to parse as URL (invalid character \"\\\"\" in host name)"},
      {"postgres://u:p w@h", "cannot parse `postgres://u:xxxxxx@h`: failed to parse as URL "
                             "(invalid character in user information)"},
      {"postgres://u:p%zz@h", "cannot parse `postgres://u:xxxxxx@h`: failed to parse as URL "
                              "(invalid URL escape in user information)"},
      {"postgres://a:b:1/db", "cannot parse `postgres://a:b:1/db`: failed to parse as URL "
                              "(failed to split host:port in 'a:b:1', err: address a:b:1: too many colons in address)"},
      {"postgres://h/db\n", "cannot parse `postgres://h/db\\n`: failed to parse as URL (invalid control character in URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.in;
}

TEST_F(SettingsTest, EmptyBlankAndBareUrlTakeEverythingElsewhere) {
  setenv("PGPORT", "5999", 1);
  for (std::string_view cs : {"", " \t\r\n\v\f", "postgres://", "postgresql://"}) {
    pg::Config c = MustParse(cs);
    EXPECT_EQ(Targets(c), std::vector<std::string>{DefaultSocketHost() + ":5999" +
                                                   (DefaultSocketHost() == "localhost" ? "+tls" : "")})
        << cs;
    EXPECT_EQ(c.conn.database, "");
    EXPECT_EQ(c.conn.user, OsUserName());
    EXPECT_TRUE(c.conn.startupParams.empty());
  }
}

TEST_F(SettingsTest, DefaultsOfEverySetting) {
  pg::Config c = MustParse("");
  EXPECT_FALSE(c.conn.connectTimeoutSeconds);
  EXPECT_EQ(c.conn.targetSessionAttrs, pg::TargetSessionAttrs::Any);
  EXPECT_FALSE(c.conn.directTls);
  EXPECT_EQ(c.conn.minProtocol, pg::ProtocolVersion::V3_0);
  EXPECT_EQ(c.conn.maxProtocol, pg::ProtocolVersion::V3_0);
  EXPECT_EQ(c.conn.channelBinding, pg::ChannelBinding::Prefer);
  EXPECT_FALSE(c.conn.requireAuth.Active());
  EXPECT_EQ(c.conn.statementCacheCapacity, 512);
  EXPECT_EQ(c.conn.descriptionCacheCapacity, 512);
  EXPECT_EQ(c.conn.queryExecMode, pg::QueryExecMode::CacheStatement);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(c.pool.maxConns, std::max(4, CPU_COUNT(&set)));
  EXPECT_EQ(c.pool.minConns, 0);
  EXPECT_EQ(c.pool.minIdleConns, 0);
  EXPECT_EQ(c.pool.maxConnLifetime, 1h);
  EXPECT_EQ(c.pool.maxConnIdleTime, 30min);
  EXPECT_EQ(c.pool.healthCheckPeriod, 1min);
  EXPECT_EQ(c.pool.maxConnLifetimeJitter, 0ns);
}

// ---- keyword/value values ----

TEST_F(SettingsTest, KeywordValueQuotingAndEscapes) {
  struct Case {
    std::string in, want;  // the value of key k
  };
  const Case cases[] = {
      {"k=plain", "plain"},
      {"  k  =  'a b'  ", "a b"},
      {"k='a\\'b'", "a'b"},
      {"k='a\\\\b'", "a\\b"},
      {"k='\\\\\\''", "\\'"},        // two passes: \\\' -> \\' -> \'
      {"k=a\\ b", "a\\ b"},           // an escaped blank keeps its backslash
      {"k=\\'x", "'x"},
      {"k=a\\qb", "a\\qb"},
      {"k=", ""},
      {"k= ", ""},
      {"k=''", ""},
      {"k=1 k=2", "2"},
      {"k=it's", "it's"},
      {"k\t=\nv\f", "v"},
  };
  for (const auto& c : cases) {
    pg::Config config = MustParse("host=/tmp " + c.in);
    EXPECT_EQ(config.conn.startupParams["k"], c.want) << c.in;
  }
  pg::Config two = MustParse("host=/tmp a=1\tb='x y'dbname=d");
  EXPECT_EQ(two.conn.startupParams["a"], "1");
  EXPECT_EQ(two.conn.startupParams["b"], "x y");
  EXPECT_EQ(two.conn.database, "d");
}

TEST_F(SettingsTest, EmptyUserKeepsEarlierLayers) {
  EXPECT_EQ(MustParse("host=/tmp user=").conn.user, OsUserName());
  setenv("PGUSER", "envuser", 1);
  EXPECT_EQ(MustParse("host=/tmp user=").conn.user, "envuser");
  EXPECT_EQ(MustParse("host=/tmp user=bob user=").conn.user, "bob");
  EXPECT_EQ(MustParse("host=/tmp user=bob").conn.user, "bob");
}

// ---- URL form ----

TEST_F(SettingsTest, UrlParts) {
  pg::Config c = MustParse(
      "postgresql://u%40x:p%3Aw@h1:1,h2,[::1]:3/d%2Fb?sslmode=disable&application_name=a+b%21"
      "&application_name=second&bad=%zz&semi=a;b&dbname=q#fragment=1");
  EXPECT_EQ(c.conn.user, "u@x");
  EXPECT_EQ(c.conn.password, "p:w");
  EXPECT_EQ(Targets(c), (std::vector<std::string>{"h1:1", "h2:3", "::1:1"}));
  EXPECT_EQ(c.conn.database, "q");  // the query overrides the path
  EXPECT_EQ(c.conn.startupParams, (std::map<std::string, std::string>{{"application_name", "a b!"}}));

  pg::Config path = MustParse("postgres://u:@[::1],h:7//my%2Fdb?sslmode=disable");
  EXPECT_EQ(path.conn.database, "my/db");
  EXPECT_EQ(Targets(path), (std::vector<std::string>{"::1:7", "h:7"}));

  // An unescaped "@" in a password: the user information ends at the last "@".
  pg::Config at = MustParse("postgres://u:p@ss@h/db?sslmode=disable");
  EXPECT_EQ(at.conn.password, "p@ss");
  EXPECT_EQ(Targets(at), std::vector<std::string>{"h:5432"});

  // No colon: no password; an empty user name sets no user.
  setenv("PGPASSWORD", "envpw", 1);
  EXPECT_EQ(MustParse("postgres://bob@h?sslmode=disable").conn.password, "envpw");
  EXPECT_EQ(MustParse("postgres://:pw@h?sslmode=disable").conn.user, OsUserName());
}

// The host list is split on "," as written, then each host is decoded: an
// escaped "," or ":" stays inside its host.
TEST_F(SettingsTest, EscapedDelimitersStayInTheirHost) {
  EXPECT_EQ(Targets(MustParse("postgres://u@localhost%2Cevil:1/db?sslmode=disable")),
            std::vector<std::string>{"localhost,evil:1"});
  EXPECT_EQ(Targets(MustParse("postgres://a%2cb,c:2/db?sslmode=disable")),
            (std::vector<std::string>{"a,b:2", "c:2"}));
  EXPECT_EQ(Targets(MustParse("postgres://h%3A7/db?sslmode=disable")), std::vector<std::string>{"h:7:5432"});
  // A host of the query replaces those of the authority, split as usual.
  EXPECT_EQ(Targets(MustParse("postgres://a%2Cb/db?host=x,y&sslmode=disable")),
            (std::vector<std::string>{"x:5432", "y:5432"}));
  // With TLS the server name is the whole host as well.
  pg::Config tls = MustParse("postgres://u@localhost%2Cevil:1/db?sslmode=require");
  ASSERT_EQ(tls.conn.targets.size(), 1u);
  ASSERT_TRUE(tls.conn.targets[0].tls);
  EXPECT_EQ(tls.conn.targets[0].tls->serverName, "localhost,evil");
}

// A setting that reaches the operating system or OpenSSL as a C string
// would be cut short at a NUL byte: such a value is refused at creation.
TEST_F(SettingsTest, NulBytesInHostsAndPathsAreRefused) {
  const std::string nul(1, '\0');
  EXPECT_EQ(ErrorOf("postgres://u:pw@localhost%00.evil.example:5432/db?sslmode=require"),
            "cannot parse `postgres://u:xxxxx@localhost%00.evil.example:5432/db?sslmode=require`: invalid host (host "
            "contains a NUL byte)");
  EXPECT_EQ(ErrorOf("postgres:///db?host=%2Ftmp%00x"),
            "cannot parse `postgres:///db?host=%2Ftmp%00x`: invalid host (host contains a NUL byte)");
  struct Case {
    std::string key, value;
  };
  const std::string file = dir_ + "/f";
  Write(file, "");
  const Case cases[] = {
      {"host", "localhost" + nul + ".evil"}, {"host", "/tmp" + nul + "/x"},     {"passfile", file + nul + "x"},
      {"servicefile", file + nul + "x"},     {"sslrootcert", file + nul + "x"}, {"sslcert", file + nul + "x"},
      {"sslkey", file + nul + "x"},
  };
  for (const auto& c : cases) {
    auto [config, err] = ParseConfig("sslmode=disable " + c.key + "='" + c.value + "'");
    ASSERT_TRUE(err) << c.key;
    auto* parseErr = errors::As<pg::ParseConfigError>(err);
    ASSERT_NE(parseErr, nullptr);
    EXPECT_EQ(parseErr->Message(), "invalid " + c.key);
    EXPECT_EQ(parseErr->Unwrap().Text(), c.key + " contains a NUL byte");
  }
  // From the service file too.
  Write(servicefile_, "[s]\nsslrootcert=" + file + nul + "x\n");
  EXPECT_EQ(ErrorOf("service=s"), "cannot parse `service=s`: invalid sslrootcert (sslrootcert contains a NUL byte)");
}

// a:1, b (no port), c:3 -> the port list is "1,3": a:1, b:3, c:1.
TEST_F(SettingsTest, HostAndPortListsAreNotAligned) {
  EXPECT_EQ(Targets(MustParse("postgres://a:1,b,c:3/db?sslmode=disable")),
            (std::vector<std::string>{"a:1", "b:3", "c:1"}));
  EXPECT_EQ(Targets(MustParse("host=a,b port=1,2,x,y sslmode=disable")), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(Targets(MustParse("host=a,,/tmp port=5 sslmode=disable")),
            (std::vector<std::string>{"a:5", ":5", "/tmp:5"}));
}

TEST_F(SettingsTest, PortChecks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"host=/tmp port=0", "cannot parse `host=/tmp port=0`: invalid port (outside range)"},
      {"host=/tmp port=65536", "cannot parse `host=/tmp port=65536`: invalid port (parsing \"65536\": value out of range)"},
      {"host=/tmp port=x", "cannot parse `host=/tmp port=x`: invalid port (parsing \"x\": invalid syntax)"},
      {"host=/tmp port=-1", "cannot parse `host=/tmp port=-1`: invalid port (parsing \"-1\": invalid syntax)"},
      {"host=/tmp port=", "cannot parse `host=/tmp port=`: invalid port (parsing \"\": invalid syntax)"},
      {"host=/a,/b port=1,0", "cannot parse `host=/a,/b port=1,0`: invalid port (outside range)"},
      // A TLS failure at the first host comes before a port failure at the second.
      {"host=a,b port=1,0 sslmode=bogus",
       "cannot parse `host=a,b port=1,0 sslmode=bogus`: failed to configure TLS (sslmode is invalid)"},
      {"postgres://h:0/db", "cannot parse `postgres://h:0/db`: invalid port (outside range)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.in;
  EXPECT_EQ(Targets(MustParse("host=/tmp port=65535")), std::vector<std::string>{"/tmp:65535"});
}

TEST_F(SettingsTest, SocketDirectoriesNeverUseTls) {
  // Neither the mode nor the missing root file matters for socket directories.
  pg::Config c = MustParse("host=/tmp,C:\\pg port=1 sslmode=verify-full sslrootcert=/nonexistent/root.crt");
  EXPECT_EQ(Targets(c), (std::vector<std::string>{"/tmp:1", "C:\\pg:1"}));
  EXPECT_TRUE(c.conn.targets[0].socketDir);
  EXPECT_TRUE(c.conn.targets[1].socketDir);
  // A lower-case drive letter is a TCP host name.
  EXPECT_FALSE(MustParse("host=c:\\pg sslmode=disable").conn.targets[0].socketDir);

  std::string err = ErrorOf("host=/tmp,h sslmode=verify-full sslrootcert=/nonexistent/root.crt");
  EXPECT_EQ(err.rfind("cannot parse `host=/tmp,h sslmode=verify-full sslrootcert=/nonexistent/root.crt`: "
                      "failed to configure TLS (unable to read CA file: ",
                      0),
            0u)
      << err;
}

TEST_F(SettingsTest, TlsChoicesPerTcpHost) {
  EXPECT_EQ(Targets(MustParse("host=a,b")), (std::vector<std::string>{"a:5432+tls", "a:5432", "b:5432+tls", "b:5432"}));
  EXPECT_EQ(Targets(MustParse("host=a sslmode=allow")), (std::vector<std::string>{"a:5432", "a:5432+tls"}));
  pg::Config direct = MustParse("host=a sslnegotiation=direct");
  EXPECT_EQ(Targets(direct), std::vector<std::string>{"a:5432+tls"});
  EXPECT_TRUE(direct.conn.directTls);
  EXPECT_FALSE(MustParse("host=a sslnegotiation=postgres").conn.directTls);
}

// ---- environment ----

TEST_F(SettingsTest, EnvironmentFillsWhatTheStringLeavesOut) {
  setenv("PGHOST", "e1,e2", 1);
  setenv("PGPORT", "1,2", 1);
  setenv("PGDATABASE", "edb", 1);
  setenv("PGUSER", "eu", 1);
  setenv("PGPASSWORD", "epw", 1);
  setenv("PGAPPNAME", "eapp", 1);
  setenv("PGCONNECT_TIMEOUT", "7", 1);
  setenv("PGSSLMODE", "disable", 1);
  setenv("PGTZ", "UTC", 1);
  setenv("PGOPTIONS", "-c x=1", 1);
  setenv("PGTARGETSESSIONATTRS", "primary", 1);
  setenv("PGMINPROTOCOLVERSION", "3.2", 1);
  setenv("PGCHANNELBINDING", "require", 1);
  setenv("PGREQUIREAUTH", "scram-sha-256", 1);
  setenv("PGDUMMY", "ignored", 1);
  pg::Config c = MustParse("");
  EXPECT_EQ(Targets(c), (std::vector<std::string>{"e1:1", "e2:2"}));
  EXPECT_EQ(c.conn.database, "edb");
  EXPECT_EQ(c.conn.user, "eu");
  EXPECT_EQ(c.conn.password, "epw");
  EXPECT_EQ(c.conn.connectTimeoutSeconds, 7);
  EXPECT_EQ(c.conn.targetSessionAttrs, pg::TargetSessionAttrs::Primary);
  EXPECT_EQ(c.conn.maxProtocol, pg::ProtocolVersion::V3_2);
  EXPECT_EQ(c.conn.channelBinding, pg::ChannelBinding::Require);
  EXPECT_TRUE(c.conn.requireAuth.Allows("scram-sha-256"));
  EXPECT_FALSE(c.conn.requireAuth.Allows("md5"));
  EXPECT_EQ(c.conn.startupParams,
            (std::map<std::string, std::string>{{"application_name", "eapp"}, {"options", "-c x=1"}, {"timezone", "UTC"}}));

  // The string replaces the environment; an empty variable counts as unset.
  setenv("PGUSER", "", 1);
  pg::Config s = MustParse("host=s database=sdb");
  EXPECT_EQ(Targets(s), std::vector<std::string>{"s:1"});
  EXPECT_EQ(s.conn.database, "sdb");
  EXPECT_EQ(s.conn.user, OsUserName());
}

// ---- service file ----

TEST_F(SettingsTest, ServiceFileLayer) {
  Write(servicefile_,
        "# services\n"
        "\n"
        "[other]\n"
        "host=o\n"
        "[svc]\n"
        "port=1\n"
        "[svc]\n"
        "  host =  sh  \r\n"
        "dbname = sdb\n"
        "application_name = 'quoted' \\x\n"
        "user=a\n"
        "user=b\n"
        "sslmode=disable\n");
  setenv("PGHOST", "envhost", 1);
  setenv("PGDATABASE", "envdb", 1);
  setenv("PGSERVICE", "svc", 1);
  pg::Config c = MustParse("user=stringuser");
  EXPECT_EQ(Targets(c), std::vector<std::string>{"sh:5432"});  // the later [svc] counts, whole
  EXPECT_EQ(c.conn.database, "sdb");
  EXPECT_EQ(c.conn.user, "stringuser");
  EXPECT_EQ(c.conn.startupParams["application_name"], "'quoted' \\x");
  EXPECT_EQ(MustParse("").conn.user, "b");

  unsetenv("PGSERVICE");
  EXPECT_EQ(MustParse("service=other sslmode=disable").conn.targets[0].host, "o");
  EXPECT_EQ(MustParse("sslmode=disable").conn.targets[0].host, "envhost");
}

TEST_F(SettingsTest, ServiceFileFailures) {
  const std::string prefix = "cannot parse `service=svc`: failed to read service ";
  const std::string unreadable = prefix + "(failed to read service file: " + servicefile_ + ")";
  EXPECT_EQ(ErrorOf("service=svc"), unreadable);  // missing

  setenv("PGSERVICE", "svc", 1);
  EXPECT_EQ(ErrorOf(""), "cannot parse ``: failed to read service (failed to read service file: " + servicefile_ + ")");
  unsetenv("PGSERVICE");

  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"host=h\n[svc]\n", unreadable},
      {"[svc]\nhost h\n", unreadable},
      {"[svc]\n[other]\nbroken\n", unreadable},
      {"[a]\nhost=h\n", prefix + "(unable to find service: svc)"},
      // Lines of 64 KiB are read; a longer one makes the file unreadable.
      {"[svc]\nh=" + std::string(64 * 1024 - 2, 'x') + "\nsslmode=disable\n", ""},
      {"[svc]\nh=" + std::string(64 * 1024 - 1, 'x') + "\n", unreadable},
  };
  for (const auto& c : cases) {
    Write(servicefile_, c.content);
    EXPECT_EQ(ErrorOf("service=svc"), c.want) << c.content.substr(0, 40);
  }
  // A directory cannot be read as a file.
  EXPECT_EQ(ErrorOf("service=svc servicefile=" + dir_),
            "cannot parse `service=svc servicefile=" + dir_ + "`: failed to read service (failed to read service file: " +
                dir_ + ")");
  // Without a service the file is never read.
  Write(servicefile_, "broken\n");
  EXPECT_EQ(ErrorOf("host=/tmp"), "");
}

// ---- password file ----

TEST_F(SettingsTest, PasswordFileLookup) {
  Write(passfile_,
        "# comment:*:*:*:no\n"
        "  h:5432:db:u:first  \n"
        "h:5432:db:u:second\n"
        "H:5432:db:u2:wrongcase\n"
        "h:5432:db:u3\n"
        "h:5432:db:u3:x:y\n"
        "h:5432:db:u3:five\n"
        "*:*:*:a\\:b:colon\\:pw\n"
        "*:*:*:bs:p\\\\w\\q\n"
        "localhost:5433:*:sock:socketpw\n"
        "h:5432::nodb:nodbpw\n"
        "*:6000:*:*:anyuser\n");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"host=h dbname=db user=u", "first"},
      {"host=h dbname=db user=u2", ""},
      {"host=h dbname=db user=u3", "five"},
      {"host=h dbname=db user=a:b", "colon:pw"},
      {"host=h dbname=db user=bs", "p\\w\\q"},
      {"host=/tmp port=5433 user=sock", "socketpw"},
      {"host=h user=nodb", "nodbpw"},
      {"host=h dbname=x user=nodb", ""},
      {"host=h port=6000 user=whoever", "anyuser"},
      {"host=h dbname=db user=u password=given", "given"},
      // Only the first host is looked up.
      {"host=other,h dbname=db user=u", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.in + " sslmode=disable").conn.password, c.want) << c.in;
}

TEST_F(SettingsTest, EmptyPasswordInTheStringReenablesThePasswordFile) {
  Write(passfile_, "h:5432:db:u:filepw\n");
  setenv("PGPASSWORD", "envpw", 1);
  EXPECT_EQ(MustParse("host=h dbname=db user=u sslmode=disable").conn.password, "envpw");
  EXPECT_EQ(MustParse("host=h dbname=db user=u sslmode=disable password=").conn.password, "filepw");
  EXPECT_EQ(MustParse("postgres://u:@h/db?sslmode=disable").conn.password, "filepw");
  EXPECT_EQ(MustParse("postgres://u@h/db?sslmode=disable").conn.password, "envpw");
}

TEST_F(SettingsTest, UnreadablePasswordFileCountsAsAbsent) {
  Write(passfile_, "*:*:*:*:pw\n" + std::string(64 * 1024 + 1, 'x') + "\n");
  EXPECT_EQ(MustParse("host=/tmp").conn.password, "");
  Write(passfile_, "*:*:*:*:pw");  // no final newline
  EXPECT_EQ(MustParse("host=/tmp").conn.password, "pw");
  EXPECT_EQ(MustParse("host=/tmp passfile=" + dir_).conn.password, "");
}

// The resident memory a child process gains while it runs `body` (which
// returns its exit status), in KiB, and that status.
std::pair<long, int> ChildGrowthKib(const std::function<int()>& body) {
  long rssKib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rssKib = std::stol(line.substr(6));
    }
  }
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {-1, -1};
  return {usage.ru_maxrss - rssKib, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

// The password file and the service file are read one line at a time: a
// file of millions of lines costs no more memory than its longest line.
TEST_F(SettingsTest, FilesAreReadOneLineAtATime) {
  const std::string lines(8 << 20, '\n');
  Write(passfile_, lines + "*:*:*:*:pw\n");
  Write(servicefile_, "[s]\n" + lines + "application_name=app\n");
  auto [growth, status] = ChildGrowthKib([] {
    auto [passConfig, passErr] = ParseConfig("host=/tmp");
    auto [serviceConfig, serviceErr] = ParseConfig("host=/tmp service=s password=x");
    bool ok = !passErr && passConfig.conn.password == "pw" && !serviceErr &&
              serviceConfig.conn.startupParams.count("application_name") &&
              serviceConfig.conn.startupParams.at("application_name") == "app";
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "wrong password or service settings";
  RecordProperty("growth_kib", std::to_string(growth));
  // Keeping every line would cost hundreds of MiB.
  EXPECT_LT(growth, 64 * 1024) << "KiB gained while reading 8 MiB of empty lines";
}

// A TLS file is read whole, so only up to a bound far above any bundle of
// roots: a larger one is refused unread.
TEST_F(SettingsTest, OversizedTlsFilesAreRefused) {
  const std::string huge = dir_ + "/huge.crt";
  Write(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), off_t{1} << 30), 0);
  EXPECT_EQ(ErrorOf("host=h sslrootcert=" + huge),
            "cannot parse `host=h sslrootcert=" + huge + "`: failed to configure TLS (unable to read CA file: read " +
                huge + ": file larger than 4194304 bytes)");
}

// Creation never waits: a FIFO (which has no writer) is not opened for
// reading as a file, neither as the password file nor as the service file.
TEST_F(SettingsTest, FifosAreNotRead) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(MustParse("host=/tmp passfile=" + fifo).conn.password, "");
  EXPECT_EQ(ErrorOf("service=s servicefile=" + fifo),
            "cannot parse `service=s servicefile=" + fifo + "`: failed to read service (failed to read service file: " +
                fifo + ")");
}

// ---- the checked settings ----

TEST_F(SettingsTest, CheckedSettings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"connect_timeout=-1", "invalid connect_timeout (negative timeout)"},
      {"connect_timeout=abc", "invalid connect_timeout (parsing \"abc\": invalid syntax)"},
      {"connect_timeout=99999999999999999999",
       "invalid connect_timeout (parsing \"99999999999999999999\": value out of range)"},
      {"target_session_attrs=", "unknown target_session_attrs value: "},
      {"target_session_attrs=Primary", "unknown target_session_attrs value: Primary"},
      {"min_protocol_version=3.1", "invalid min_protocol_version: \"3.1\" (invalid protocol version: \"3.1\")"},
      {"max_protocol_version=x", "invalid max_protocol_version: \"x\" (invalid protocol version: \"x\")"},
      {"min_protocol_version=latest max_protocol_version=3.0",
       "min_protocol_version cannot be greater than max_protocol_version"},
      {"min_protocol_version=3.2 max_protocol_version=",
       "min_protocol_version cannot be greater than max_protocol_version"},
      {"channel_binding=bogus", "unknown channel_binding value: bogus"},
      {"require_auth=md5,bogus", "invalid require_auth (invalid require_auth method: \"bogus\")"},
      {"require_auth=!bogus", "invalid require_auth (invalid require_auth method: \"bogus\")"},
      {"require_auth=md5,", "invalid require_auth (invalid require_auth method: \"\")"},
      {"require_auth='md5, md5'", "invalid require_auth (require_auth method \"md5\" is specified more than once)"},
      {"require_auth=!md5,!md5", "invalid require_auth (require_auth method \"!md5\" is specified more than once)"},
      {"require_auth=md5,!gss",
       "invalid require_auth (negative require_auth method \"gss\" cannot be mixed with non-negative methods)"},
      {"require_auth=!md5,gss",
       "invalid require_auth (require_auth method \"gss\" cannot be mixed with negative methods)"},
      {"statement_cache_capacity=x", "cannot parse statement_cache_capacity (parsing \"x\": invalid syntax)"},
      {"description_cache_capacity=2147483648",
       "cannot parse description_cache_capacity (parsing \"2147483648\": value out of range)"},
      {"default_query_exec_mode=bogus", "invalid default_query_exec_mode (unknown value \"bogus\")"},
      {"pool_max_conns=0", "pool_max_conns too small"},
      {"pool_max_conns=-3", "pool_max_conns too small"},
      {"pool_max_conns=four", "cannot parse pool_max_conns (parsing \"four\": invalid syntax)"},
      {"pool_min_conns=1.5", "cannot parse pool_min_conns (parsing \"1.5\": invalid syntax)"},
      {"pool_min_idle_conns=", "cannot parse pool_min_idle_conns (parsing \"\": invalid syntax)"},
      {"pool_max_conn_lifetime=5x", "cannot parse pool_max_conn_lifetime (unknown unit \"x\" in duration \"5x\")"},
      {"pool_max_conn_idle_time=5", "cannot parse pool_max_conn_idle_time (missing unit in duration \"5\")"},
      {"pool_health_check_period=abc", "cannot parse pool_health_check_period (invalid duration \"abc\")"},
      {"pool_max_conn_lifetime_jitter=", "cannot parse pool_max_conn_lifetime_jitter (invalid duration \"\")"},
      // The first failure in the order of building wins.
      {"channel_binding=x target_session_attrs=y", "unknown target_session_attrs value: y"},
      {"pool_max_conns=0 statement_cache_capacity=x",
       "cannot parse statement_cache_capacity (parsing \"x\": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::string cs = "host=/tmp " + c.in;
    EXPECT_EQ(ErrorOf(cs), "cannot parse `" + cs + "`: " + c.want) << cs;
  }
}

TEST_F(SettingsTest, AcceptedValuesOfCheckedSettings) {
  pg::Config c = MustParse(
      "host=/tmp connect_timeout=0 target_session_attrs=prefer-standby min_protocol_version=latest "
      "channel_binding=disable require_auth=' !md5 , !none ' statement_cache_capacity=0 "
      "description_cache_capacity=-1 default_query_exec_mode=simple_protocol pool_max_conns=+9 pool_min_conns=-2 "
      "pool_min_idle_conns=1 pool_max_conn_lifetime=1h30m pool_max_conn_idle_time=1.5s "
      "pool_health_check_period=-2us pool_max_conn_lifetime_jitter=500\xC2\xB5s krbsrvname=k krbspn=s");
  EXPECT_FALSE(c.conn.connectTimeoutSeconds);  // 0 is none
  EXPECT_EQ(c.conn.targetSessionAttrs, pg::TargetSessionAttrs::PreferStandby);
  EXPECT_EQ(c.conn.minProtocol, pg::ProtocolVersion::V3_2);
  EXPECT_EQ(c.conn.maxProtocol, pg::ProtocolVersion::V3_2);  // "latest" alone sets the maximum too
  EXPECT_EQ(c.conn.channelBinding, pg::ChannelBinding::Disable);
  EXPECT_TRUE(c.conn.requireAuth.negated);
  EXPECT_EQ(c.conn.requireAuth.methods, (std::set<std::string>{"md5", "none"}));
  EXPECT_TRUE(c.conn.requireAuth.AuthenticationRequired());
  EXPECT_TRUE(c.conn.requireAuth.Allows("scram-sha-256"));
  EXPECT_EQ(c.conn.statementCacheCapacity, 0);
  EXPECT_EQ(c.conn.descriptionCacheCapacity, -1);
  EXPECT_EQ(c.conn.queryExecMode, pg::QueryExecMode::SimpleProtocol);
  EXPECT_EQ(c.pool.maxConns, 9);
  EXPECT_EQ(c.pool.minConns, -2);
  EXPECT_EQ(c.pool.minIdleConns, 1);
  EXPECT_EQ(c.pool.maxConnLifetime, 90min);
  EXPECT_EQ(c.pool.maxConnIdleTime, 1500ms);
  EXPECT_EQ(c.pool.healthCheckPeriod, -2us);
  EXPECT_EQ(c.pool.maxConnLifetimeJitter, 500us);
  EXPECT_EQ(c.conn.krbsrvname, "k");
  EXPECT_EQ(c.conn.krbspn, "s");
  EXPECT_TRUE(c.conn.startupParams.empty());

  EXPECT_EQ(MustParse("host=/tmp connect_timeout=12").conn.connectTimeoutSeconds, 12);
  EXPECT_EQ(MustParse("host=/tmp min_protocol_version=3.2 max_protocol_version=latest").conn.maxProtocol,
            pg::ProtocolVersion::V3_2);
  EXPECT_EQ(MustParse("host=/tmp min_protocol_version='' max_protocol_version=3.2").conn.minProtocol,
            pg::ProtocolVersion::V3_0);
  EXPECT_EQ(MustParse("host=/tmp channel_binding=").conn.channelBinding, pg::ChannelBinding::Prefer);
  pg::RequireAuth none = MustParse("host=/tmp require_auth=password,none").conn.requireAuth;
  EXPECT_FALSE(none.negated);
  EXPECT_FALSE(none.AuthenticationRequired());
  EXPECT_FALSE(none.Allows("md5"));
}

// Every merged setting but the connection, client and pool keys goes to the
// server unchanged, misspelt keys included.
TEST_F(SettingsTest, StartupParameters) {
  Write(servicefile_, "[svc]\nsslmode=disable\n");
  pg::Config c = MustParse(
      "host=/tmp port=5432 database=d user=u password=p passfile=/nonexistent connect_timeout=1 sslmode=require "
      "sslkey=/k sslcert=/c sslrootcert=/r sslnegotiation=postgres sslpassword=s sslsni=0 krbspn=a krbsrvname=b "
      "target_session_attrs=any service=svc servicefile=" +
      servicefile_ +
      " min_protocol_version=3.0 max_protocol_version=3.0 channel_binding=prefer require_auth=md5 "
      "statement_cache_capacity=1 pool_max_conns=2 pool_max_conn_lifetime=1h "
      "aplication_name=typo timezone='Europe/Paris' options='-c search_path=a\\ b' search_path=x");
  EXPECT_EQ(c.conn.startupParams, (std::map<std::string, std::string>{{"aplication_name", "typo"},
                                                                        {"options", "-c search_path=a\\ b"},
                                                                        {"search_path", "x"},
                                                                        {"timezone", "Europe/Paris"}}));
  // A key without a name (possible in a URL query) cannot be sent.
  EXPECT_TRUE(MustParse("postgres:///?host=/tmp&=x").conn.startupParams.empty());
}

// ---- numbers and durations ----

TEST(SettingsNumbers, Durations) {
  using pg::settings_detail::ParseDuration;
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  const Case ok[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"1.5s", 1500ms},
      {"-2us", -2us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"7ns", 7ns},
      {".5m", 30s},
      {"1.s", 1s},
      {"1m1m", 2min},
      {"0.000000001s", 1ns},
      {"1.0000000019s", 1000000001ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds{INT64_MAX}},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds{INT64_MIN}},
  };
  for (const auto& c : ok) {
    auto [d, err] = ParseDuration(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(d, c.want) << c.in;
  }
  struct Bad {
    std::string in, want;
  };
  const Bad bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"h", "invalid duration \"h\""},
      {"1h 2m", "unknown unit \"h \" in duration \"1h 2m\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999ns", "invalid duration \"99999999999999999999ns\""},
  };
  for (const auto& c : bad) EXPECT_EQ(ParseDuration(c.in).second.Text(), c.want) << c.in;
}

TEST(SettingsNumbers, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0"},
      {90min, "1h30m"},
      {1h, "1h"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {-2us, "-2us"},
      {1500ns, "1.5us"},
      {7ns, "7ns"},
      {1h + 500ms, "1h0.5s"},
      {2min + 3s, "2m3s"},
      {1001ms, "1.001s"},
      {std::chrono::nanoseconds{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg::FormatDuration(c.d), c.want);
    auto [back, err] = pg::settings_detail::ParseDuration(c.want);
    EXPECT_FALSE(err) << c.want;
    EXPECT_EQ(back, c.d) << c.want;
  }
}

// ---- masking ----

TEST(SettingsMasking, MaskPasswords) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // A URL that parses is written back from its parts.
      {"postgres://u:secret@h/db?sslmode=disable", "postgres://u:xxxxx@h/db?sslmode=disable"},
      {"postgresql://u:@h", "postgresql://u:xxxxx@h"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?password=p2&sslpassword=k2&x=1;password=p3&pass%77ord=p4#password=p5",
       "postgres://h/db?password=xxxxx&sslpassword=xxxxx&x=1;password=xxxxx&pass%77ord=xxxxx#password=xxxxx"},
      {"postgres://h/db?application_name=password=p6&x=1", "postgres://h/db?application_name=password=xxxxx&x=1"},
      // A query value runs to the next "&", a ";" included.
      {"postgres://h:0/db?password=abc;defgh", "postgres://h:0/db?password=xxxxx"},
      {"postgres://h/db?sslpassword=k3y;part2&x=1", "postgres://h/db?sslpassword=xxxxx&x=1"},
      {"postgres://h/db?x=1;password=a;b&y=2", "postgres://h/db?x=1;password=xxxxx&y=2"},
      // A "/", "?" or "#" in a password cuts the authority short.
      {"postgres://u:12/ss@h/db", "postgres://u:xxxxxx@h/db"},
      {"postgres://u:pa/ss@h:5432/db", "postgres://u:xxxxxx@h:5432/db"},
      {"postgres://u:pa#ss@h/db", "postgres://u:xxxxxx@h/db"},
      // An "@" after the authority, read both ways: a query password that
      // holds it is hidden whole, and so is the cut user information.
      {"postgres://e?:&password=ab@cd", "postgres://e?:xxxxxx"},
      {"postgres://:?a&password=b%3Bc@", "postgres://:xxxxxx"},
      {"postgres://h/db?x=1&password=ab:cd@e", "postgres://h/db?x=1&password=xxxxxx"},
      {"postgres://u:1/ss@h/db?password=a;b&c=d", "postgres://u:xxxxxx@h/db?password=xxxxx&c=d"},
      // A URL that does not parse.
      {"postgres://u:p:w%zz@h", "postgres://u:xxxxxx@h"},
      {"postgres://h:x/db?password=secret&sslmode=disable", "postgres://h:x/db?password=xxxxx"},
      {"postgres://:5?&sslpassword=\x01@a;b", "postgres://:xxxxxx"},
      // Keyword/value.
      {"host=h password=secret user=u", "host=h password=xxxxx user=u"},
      {"host=h password='se cret' user=u", "host=h password=xxxxx user=u"},
      {"host=h password = 'se\\'c ret' user=u", "host=h password=xxxxx user=u"},
      {"password=se\\ cret user=u", "password=xxxxx user=u"},
      {"sslpassword=secret host=h", "sslpassword=xxxxx host=h"},
      {"host=h PassWord=secret", "host=h PassWord=xxxxx"},
      {"password= secret host=h", "password=xxxxx host=h"},
      {"password=", "password=xxxxx"},
      {"host=h options=a:b@c", "host=h options=a:xxxxxx@c"},
      {"a=:@ host=u:secret@h", "a=:@ host=u:xxxxxx@h"},
      // Keyword/value that does not parse: nothing after the first password.
      {"host=h password=abc def", "host=h password=xxxxx"},
      {"host=h password='abc def", "host=h password=xxxxx"},
      {"host=h password=abc\\", "host=h password=xxxxx"},
      {"host='h password=abc def", "host='h password=xxxxx"},
      {"x password = 'a'", "x password=xxxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::MaskPasswords(c.in), c.want) << c.in;
}

TEST_F(SettingsTest, ErrorTextsNeverShowPasswords) {
  const std::string secret = "s3cr3t";
  const std::string forms[] = {
      "host=/tmp password=" + secret + " target_session_attrs=x",
      "host=/tmp password = '" + secret + " x' target_session_attrs=x",
      "host=/tmp password='a\\'" + secret + "' target_session_attrs=x",
      "host=/tmp sslpassword=" + secret + " target_session_attrs=x",
      "host=/tmp password=" + secret + " b",
      "host=/tmp password='" + secret,
      "host=/tmp target_session_attrs= password=" + secret,
      "postgres://u:" + secret + "@h/db?target_session_attrs=x",
      "postgres://u:a/" + secret + "@h/db?target_session_attrs=x",
      "postgres://u:a:1/" + secret + "@h/db",
      "postgres://u:a/" + secret + "@h:x/db",
      "postgres://u:a" + secret + "%zz@h/db",
      "postgres://h/db?password=" + secret + "&target_session_attrs=x",
      "postgres://h/db?target_session_attrs=password=" + secret,
      "postgres://h/db?sslpassword=" + secret + "&sslmode=bogus",
      "postgres://h:0/db?password=abc;" + secret,
      "postgres://h/db?sslpassword=k3y;" + secret + "&sslmode=bogus",
      "postgres://h/db?sslmode=bogus&password=a@;" + secret,
  };
  for (const auto& cs : forms) {
    std::string text = ErrorOf(cs);
    EXPECT_NE(text, "") << cs;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(ErrorOf("postgres://u:" + secret + "@h/db?target_session_attrs=x"),
            "cannot parse `postgres://u:xxxxx@h/db?target_session_attrs=x`: unknown target_session_attrs value: x");
  EXPECT_EQ(ErrorOf("postgres://u:a:1/" + secret + "@h/db"),
            "cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (failed to split host:port in 'xxxxx', "
            "err: address xxxxx: too many colons in address)");
  EXPECT_EQ(ErrorOf("postgres://u:a/" + secret + "@h:x/db"),
            "cannot parse `postgres://u:xxxxxx@h:x/db`: failed to parse as URL (invalid port after host)");
}

// The user database is read once; creation may run on several threads.
TEST_F(SettingsTest, ConcurrentCreation) {
  std::vector<std::thread> threads;
  std::vector<std::string> users(8);
  for (size_t i = 0; i < users.size(); ++i) {
    threads.emplace_back([&users, i] { users[i] = ParseConfig("host=/tmp").first.conn.user; });
  }
  for (auto& t : threads) t.join();
  for (const auto& u : users) EXPECT_EQ(u, OsUserName());
}

}  // namespace
