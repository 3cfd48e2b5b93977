// TLS choices built from the ssl* settings, and TLS sessions over a stream:
// against an in-process OpenSSL server (no cluster needed) and against the
// test cluster.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pg/net/stream.h"
#include "internal/pg/config/tls_config.h"
#include "internal/pg/config/tls_context.h"
#include "internal/pg/net/tls_stream.h"
#include "support/cluster.h"

namespace {

using Settings = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Password of the encrypted fixture key; the failure tests check that no error text ever contains
// it.
constexpr char kKeyPassword[] = "s3cret-Kp9";

// ---------------------------------------------------------------- fixtures

// Keys and certificates made once per run with the openssl command.
class Fixtures {
 public:
  // A function-local static: the keys are made on first use and shared by every test, and the
  // directory is removed when the program exits.
  static const Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool ok() const { return ok_; }

 private:
  // Returns early with ok_ still false at the first failed step, so each test using
  // REQUIRE_FIXTURES fails with one clear message rather than on missing files.
  Fixtures() {
    char tmpl[] = "/tmp/kestrelon-tls-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string d = dir_;
    // Suffix shared by the self-signed server pairs: an unencrypted key, CN localhost, and both a
    // DNS and an IP subject alternative name.
    const std::string self = " -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1";
    const std::vector<std::string> cmds = {
        // A legacy encrypted RSA key (DEK-Info header) and its certificate.
        "openssl genrsa -traditional -aes256 -passout pass:" + std::string(kKeyPassword) + " -out " + d +
            "/enc.key 2048",
        "openssl req -new -x509 -key " + d + "/enc.key -passin pass:" + kKeyPassword + " -subj /CN=enc -days 2 -out " +
            d + "/enc.crt",
        // A plain pair and a key that belongs to nothing.
        "openssl req -x509 -newkey rsa:2048 -keyout " + d + "/rsa.key -out " + d + "/rsa.crt -sha512" + self,
        "openssl genrsa -out " + d + "/stray.key 2048",
        // Server certificates signed with various algorithms.
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha384 -keyout " + d + "/ec.key -out " + d +
            "/ec.crt" + self,
        "openssl req -x509 -newkey rsa:2048 -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -keyout " +
            d + "/pss.key -out " + d + "/pss.crt" + self,
        "openssl req -x509 -newkey ed25519 -keyout " + d + "/ed.key -out " + d + "/ed.crt" + self,
        // A CA that signed nothing the cluster presents.
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger-ca -keyout " + d +
            "/stranger-ca.key -out " + d + "/stranger-ca.crt",
    };
    for (const auto& c : cmds) {
      // The command's output is discarded; only the first failing command is printed, and it stops
      // the setup.
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "fixture command failed: %s\n", c.c_str());
        return;
      }
    }
    // nocert.pem is plain text with no PEM block, used wherever a certificate or key file must
    // fail to parse.
    std::FILE* f = std::fopen(Path("nocert.pem").c_str(), "w");
    if (!f) return;
    std::fputs("this file holds no certificate\n", f);
    std::fclose(f);
    ok_ = true;
  }
  ~Fixtures() {
    // Removes the whole temporary directory, including files that tests add to it such as
    // root.fifo and huge.pem.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string dir_;
  bool ok_ = false;
};

#define REQUIRE_FIXTURES() ASSERT_TRUE(Fixtures::Get().ok()) << "could not make the test keys with openssl"

// Converts the first certificate of a PEM file to DER, the bytes the server-end-point hash is
// compared against. Returns empty when the file cannot be opened or parsed.
std::string CertDer(const std::string& pemPath) {
  std::FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return "";
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Hashes data in one call; the result's length follows the digest, for example 32 bytes for
// SHA-256 and 64 for SHA-512.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// ---------------------------------------------------------------- fd stream

// A minimal socket Stream with deadlines, standing in for the client's own.
class FdStream : public pg::Stream {
 public:
  // Owns fd from here on and closes it on destruction.
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { Close(); }

  // Waits for writability before each send and loops over partial sends. MSG_NOSIGNAL makes a
  // closed peer show up as an error rather than a SIGPIPE.
  errors::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (auto err = Wait(POLLOUT)) return err;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errors::New(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return errors::Error();
  }

  // A zero-byte recv becomes pg::EofError, which the peer-close test expects through the TLS
  // layer. EINTR and EAGAIN go back through Wait.
  std::pair<size_t, errors::Error> Read(char* buf, size_t n) override {
    for (;;) {
      if (auto err = Wait(POLLIN)) return {0, err};
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return {static_cast<size_t>(got), errors::Error()};
      if (got == 0) return {0, errors::Make<pg::EofError>()};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, errors::New(std::string("read: ") + std::strerror(errno))};
    }
  }

  // Wait reads the deadline under mu_, so setting it takes the same lock.
  void SetDeadline(std::optional<pg::Clock::time_point> d) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = d;
  }

  // Setting fd_ to -1 makes a second Close, or the destructor after an explicit Close, do nothing.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Recomputes the time left on each pass, so EINTR never stretches the deadline. When a poll runs
  // out, the loop comes back, finds zero or less left and returns TimeoutError; a deadline 100 ms
  // away therefore ends the wait after about 100 ms.
  errors::Error Wait(short events) {
    for (;;) {
      int timeoutMs = 30000;  // a hung test ends instead of waiting forever
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (deadline_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - pg::Clock::now()).count();
          if (left <= 0) return errors::Make<errors::TimeoutError>("i/o timeout");
          // Caps the poll at the time left, so a deadline shorter than 30 s is kept.
          timeoutMs = static_cast<int>(std::min<long>(left, timeoutMs));
        }
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeoutMs);
      // Any reported event counts as ready, POLLHUP or POLLERR included; the send or recv that
      // follows then reports the condition.
      if (r > 0) return errors::Error();
      if (r < 0 && errno != EINTR) return errors::New(std::string("poll: ") + std::strerror(errno));
    }
  }

  int fd_;
  std::mutex mu_;
  std::optional<pg::Clock::time_point> deadline_;
};

// ---------------------------------------------------------------- creation

// "plain" for no TLS, else "tls:<verify>:<server name>[:alpn]".
std::string Describe(const std::vector<pg::TlsChoice>& choices) {
  // Choices are joined with spaces in the order BuildTlsChoices returns them, so
  // "tls:none:db.example plain" lists TLS before plain.
  std::string out;
  for (const auto& c : choices) {
    if (!out.empty()) out += " ";
    if (!c) {
      out += "plain";
      continue;
    }
    const char* v = c->verify == pg::TlsVerify::None        ? "none"
                    : c->verify == pg::TlsVerify::ChainOnly ? "chain"
                                                            : "full";
    // An empty server name yields "tls:none:" with nothing after the last colon, as the IP-host
    // and sslsni cases expect.
    out += std::string("tls:") + v + ":" + c->serverName + (c->alpnPostgresql ? ":alpn" : "");
  }
  return out;
}

TEST(TlsChoices, ModesOrderAndServerName) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  struct Case {
    const char* name;
    Settings settings;
    std::string host;
    bool direct;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unset is prefer", {}, "db.example", false, "tls:none:db.example plain"},
      {"prefer", {{"sslmode", "prefer"}}, "db.example", false, "tls:none:db.example plain"},
      {"allow", {{"sslmode", "allow"}}, "db.example", false, "plain tls:none:db.example"},
      {"disable", {{"sslmode", "disable"}}, "db.example", false, "plain"},
      {"require", {{"sslmode", "require"}}, "db.example", false, "tls:none:db.example"},
      {"require with root file",
       {{"sslmode", "require"}, {"sslrootcert", fx.Path("ec.crt")}},
       "db.example",
       false,
       "tls:chain:db.example"},
      {"verify-ca", {{"sslmode", "verify-ca"}}, "db.example", false, "tls:chain:db.example"},
      {"verify-full", {{"sslmode", "verify-full"}}, "db.example", false, "tls:full:db.example"},
      {"disable with system roots",
       {{"sslmode", "disable"}, {"sslrootcert", "system"}},
       "db.example",
       false,
       "tls:full:db.example"},
      {"system roots override any mode",
       {{"sslmode", "no-such-mode"}, {"sslrootcert", "system"}},
       "db.example",
       false,
       "tls:full:db.example"},
      {"direct turns prefer into require", {}, "db.example", true, "tls:none:db.example:alpn"},
      {"direct keeps allow", {{"sslmode", "allow"}}, "db.example", true, "plain tls:none:db.example:alpn"},
      {"disable ignores the pair",
       {{"sslmode", "disable"}, {"sslcert", "/nonexistent/c.crt"}},
       "db.example",
       false,
       "plain"},
      {"IPv4 host sends no SNI", {}, "127.0.0.1", false, "tls:none: plain"},
      {"IPv6 host sends no SNI", {{"sslmode", "require"}}, "::1", false, "tls:none:"},
      {"verify-full names an IP host", {{"sslmode", "verify-full"}}, "127.0.0.1", false, "tls:full:127.0.0.1"},
      {"sslsni 0", {{"sslsni", "0"}, {"sslmode", "require"}}, "db.example", false, "tls:none:"},
      {"sslsni 0 under verify-full",
       {{"sslsni", "0"}, {"sslmode", "verify-full"}},
       "db.example",
       false,
       "tls:full:db.example"},
      {"encrypted key with its password",
       {{"sslmode", "require"},
        {"sslcert", fx.Path("enc.crt")},
        {"sslkey", fx.Path("enc.key")},
        {"sslpassword", kKeyPassword}},
       "db.example",
       false,
       "tls:none:db.example"},
      {"plain pair",
       {{"sslcert", fx.Path("rsa.crt")}, {"sslkey", fx.Path("rsa.key")}},
       "db.example",
       false,
       "tls:none:db.example plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every TLS choice must carry the host it was built for and a built SSL_CTX.
    auto [choices, err] = pg::BuildTlsChoices(c.settings, c.host, c.direct);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Describe(choices), c.want);
    for (const auto& ch : choices) {
      if (!ch) continue;
      EXPECT_EQ(ch->host, c.host);
      ASSERT_TRUE(ch->context && ch->context->ctx);
      // The client certificate is installed exactly when the pair is set.
      bool wantCert = c.settings.count("sslcert") != 0;
      EXPECT_EQ(SSL_CTX_get0_certificate(ch->context->ctx) != nullptr, wantCert);
    }
    // Both choices of one host share one context.
    if (choices.size() == 2 && choices[0] && choices[1]) {
      // Compares the context pointers themselves, so the two choices must hold the very same
      // SSL_CTX, not equal copies.
      EXPECT_EQ(choices[0]->context, choices[1]->context);
    }
  }
}

TEST(TlsChoices, Failures) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  const std::string enc = fx.Path("enc.key"), encCrt = fx.Path("enc.crt");
  // Settings are read without waiting: a FIFO is refused, never opened for a
  // read that would block until a writer comes.
  const std::string fifo = fx.Path("root.fifo");
  ::unlink(fifo.c_str());
  // mkfifo fails if the path already exists, hence the unlink just before.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A TLS file is read only up to a bound of 4 MiB: a larger one (here a
  // sparse 1 GiB file) is refused without being read.
  constexpr off_t kBound = 4 * 1024 * 1024;
  const std::string huge = fx.Path("huge.pem"), atBound = fx.Path("at-bound.pem");
  // truncate grows each empty file without writing data: huge becomes 1 GiB and at-bound exactly
  // 4194304 bytes. The at-bound file passes the size check and then fails for holding no
  // certificate, so the bound is inclusive.
  for (auto [path, size] : {std::pair{huge, off_t{1} << 30}, std::pair{atBound, kBound}}) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  // 4194304 is the 4 MiB bound, 4 * 1024 * 1024, as it appears in messages.
  const std::string tooLarge = "read " + huge + ": file larger than 4194304 bytes";
  struct Case {
    const char* name;
    Settings settings;
    std::string want;
    bool prefix = false;  // the platform's words follow
  };
  // Several cases pin the order of checks. The root file is read before sslmode is validated, and
  // sslmode before the cert and key pair. The key is read and decrypted before the certificate
  // file is opened, and pairing the two comes last.
  const std::vector<Case> cases = {
      {"unknown mode", {{"sslmode", "verify-everything"}}, "sslmode is invalid"},
      {"empty mode", {{"sslmode", ""}}, "sslmode is invalid"},
      {"cert without key", {{"sslcert", encCrt}}, "both \"sslcert\" and \"sslkey\" are required"},
      {"key without cert", {{"sslkey", enc}}, "both \"sslcert\" and \"sslkey\" are required"},
      {"missing root file",
       {{"sslrootcert", "/nonexistent/root.crt"}},
       "unable to read CA file: open /nonexistent/root.crt: no such file or directory"},
      {"root file is a directory", {{"sslrootcert", "/"}}, "unable to read CA file: read /: is a directory"},
      {"root file is a FIFO", {{"sslrootcert", fifo}}, "unable to read CA file: open " + fifo + ": not a regular file"},
      {"root file without certificate", {{"sslrootcert", fx.Path("nocert.pem")}}, "unable to add CA to cert pool"},
      {"root file over the bound", {{"sslrootcert", huge}}, "unable to read CA file: " + tooLarge},
      {"root file at the bound", {{"sslrootcert", atBound}}, "unable to add CA to cert pool"},
      {"key file over the bound", {{"sslcert", fx.Path("rsa.crt")}, {"sslkey", huge}}, "unable to read sslkey: " + tooLarge},
      {"cert file over the bound",
       {{"sslcert", huge}, {"sslkey", fx.Path("rsa.key")}},
       "unable to read cert: " + tooLarge},
      {"root file before mode",
       {{"sslrootcert", "/nonexistent/root.crt"}, {"sslmode", "bogus"}},
       "unable to read CA file: ",
       true},
      {"mode before pair", {{"sslmode", "bogus"}, {"sslcert", encCrt}}, "sslmode is invalid"},
      {"missing key file",
       {{"sslcert", encCrt}, {"sslkey", "/nonexistent/k.key"}},
       "unable to read sslkey: open /nonexistent/k.key: no such file or directory"},
      {"key file without PEM", {{"sslcert", encCrt}, {"sslkey", fx.Path("nocert.pem")}}, "failed to decode sslkey"},
      {"encrypted key without password", {{"sslcert", encCrt}, {"sslkey", enc}}, "unable to find sslpassword"},
      {"encrypted key with the wrong password",
       {{"sslcert", encCrt}, {"sslkey", enc}, {"sslpassword", "wrong-Pw-7731"}},
       "unable to decrypt key: ",
       true},
      {"key before cert", {{"sslcert", "/nonexistent/c.crt"}, {"sslkey", enc}}, "unable to find sslpassword"},
      {"missing cert file",
       {{"sslcert", "/nonexistent/c.crt"}, {"sslkey", fx.Path("rsa.key")}},
       "unable to read cert: open /nonexistent/c.crt: no such file or directory"},
      // A plain key block that is no key fails the pairing, which comes after
      // reading the certificate file.
      {"unusable key before a missing cert file",
       {{"sslcert", "/nonexistent/c.crt"}, {"sslkey", fx.Path("rsa.crt")}},
       "unable to read cert: open /nonexistent/c.crt: no such file or directory"},
      {"key file holding a certificate",
       {{"sslcert", fx.Path("rsa.crt")}, {"sslkey", fx.Path("rsa.crt")}},
       "unable to load cert: ",
       true},
      {"cert file without certificate",
       {{"sslcert", fx.Path("nocert.pem")}, {"sslkey", fx.Path("rsa.key")}},
       "unable to load cert: ",
       true},
      {"cert and key do not pair",
       {{"sslcert", fx.Path("rsa.crt")}, {"sslkey", fx.Path("stray.key")}},
       "unable to load cert: key values mismatch"},
      {"encrypted key against another cert",
       {{"sslcert", fx.Path("rsa.crt")}, {"sslkey", enc}, {"sslpassword", kKeyPassword}},
       "unable to load cert: key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [choices, err] = pg::BuildTlsChoices(c.settings, "db.example", false);
    // A failure returns no choices at all, never a partial list.
    ASSERT_TRUE(err);
    EXPECT_TRUE(choices.empty());
    if (c.prefix) {
      // rfind(want, 0) == 0 is a prefix test, and the length check that follows makes sure some
      // cause follows the prefix.
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
      EXPECT_GT(err.Text().size(), c.want.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    // Neither the right nor the wrong password may appear in any message.
    EXPECT_EQ(err.Text().find("wrong-Pw"), std::string::npos);
    EXPECT_EQ(err.Text().find(kKeyPassword), std::string::npos);
  }
}

// ---------------------------------------------------------------- in-process server

// An OpenSSL server on one end of a socket pair, running `script` after its
// handshake; the client gets the other end.
class LocalTlsServer {
 public:
  using Script = std::function<void(SSL*, int fd)>;

  // The socket pair and SSL_CTX are set up here, and the handshake runs on a thread of its own, so
  // the client on the calling thread can handshake at the same time.
  LocalTlsServer(const std::string& cert, const std::string& key, Script script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    clientFd_ = fds[0];
    serverFd_ = fds[1];
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, AlpnSelect, this);
    // The thread accepts the handshake, records the SNI the client sent (empty when there was
    // none) and runs script only after a successful handshake. It then closes its end, which the
    // client sees as end of file.
    thread_ = std::thread([this, script] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, serverFd_);
      if (SSL_accept(ssl) == 1) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        sni_ = sni ? sni : "";
        script(ssl, serverFd_);
      }
      SSL_free(ssl);
      ::close(serverFd_);
    });
  }
  ~LocalTlsServer() {
    // Join may already have been called, hence joinable. The thread ends before the context it
    // uses is freed.
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  // Hands over the client end; the FdStream it goes into then owns and closes it.
  int TakeClientFd() { return std::exchange(clientFd_, -1); }
  void Join() { thread_.join(); }
  // Written by the server thread; tests read these only after Join, which orders the accesses.
  std::string sni_, alpnOffered_;

 private:
  // Records the client's offered ALPN list in wire form and selects its first entry: in[0] is that
  // entry's length and in+1 its bytes.
  static int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<LocalTlsServer*>(arg);
    self->alpnOffered_.assign(reinterpret_cast<const char*>(in), inlen);
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }

  int clientFd_ = -1, serverFd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

pg::TlsConfig RequireConfig(const std::string& host = "localhost", bool direct = false, Settings s = {}) {
  // emplace keeps an sslmode already present in s.
  s.emplace("sslmode", "require");
  auto [choices, err] = pg::BuildTlsChoices(s, host, direct);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(choices.size(), 1u);
  // Falls back to a default TlsConfig when building fails, after the EXPECTs above have recorded
  // the failure.
  return choices.empty() || !choices[0] ? pg::TlsConfig() : *choices[0];
}

// Reads exactly n bytes.
std::pair<std::string, errors::Error> ReadN(pg::Stream& s, size_t n) {
  // Loops because Read may return fewer bytes than asked. On error it returns the bytes gathered
  // so far together with the error.
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto [got, err] = s.Read(out.data() + have, n - have);
    if (err) return {out.substr(0, have), err};
    have += got;
  }
  return {out, errors::Error()};
}

void Echo(SSL* ssl, int) {
  char buf[4];
  size_t got = 0;
  // One read of at most 4 bytes, echoed back; the tests send exactly four bytes to match.
  if (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) SSL_write_ex(ssl, buf, got, &got);
}

TEST(TlsStream, ServerEndPointFollowsTheSignatureHash) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  struct Case {
    const char* cert;
    const EVP_MD* md;  // nullptr: binding undefined
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"rsa", EVP_sha512(), ""},  // sha512WithRSAEncryption
      {"ec", EVP_sha384(), ""},   // ecdsa-with-SHA384
      {"pss", EVP_sha256(), ""},  // RSASSA-PSS with SHA-256
      {"ed", nullptr, "tls-server-end-point channel binding is undefined for certificate signature algorithm ED25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const std::string crt = fx.Path(std::string(c.cert) + ".crt");
    LocalTlsServer server(crt, fx.Path(std::string(c.cert) + ".key"), Echo);
    // StartTls does not handshake yet; the first Write does.
    auto tls = pg::StartTls(std::make_unique<FdStream>(server.TakeClientFd()), RequireConfig());
    EXPECT_TRUE(tls->IsTls());
    ASSERT_FALSE(tls->Write("ping"));
    auto [data, err] = ReadN(*tls, 4);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(data, "ping");
    // Asked only after data has flowed, so the handshake is complete. The expected value is the
    // named digest of the server certificate's DER bytes.
    auto [hash, hashErr] = tls->TlsServerEndPoint();
    if (c.md) {
      ASSERT_FALSE(hashErr) << hashErr.Text();
      EXPECT_EQ(hash, Digest(c.md, CertDer(crt)));
    } else {
      ASSERT_TRUE(hashErr);
      EXPECT_EQ(hashErr.Text(), c.wantErr);
    }
    tls->Close();
  }
}

TEST(TlsStream, SniAndAlpn) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  struct Case {
    const char* name;
    std::string host;
    bool direct;
    Settings settings;
    std::string wantSni, wantAlpn;
  };
  // wantAlpn is the offered list as it travels on the wire, a length byte followed by the name. An
  // empty string means no ALPN was offered.
  const std::vector<Case> cases = {
      {"host name", "localhost", false, {}, "localhost", ""},
      {"direct offers postgresql", "localhost", true, {}, "localhost", std::string("\x0apostgresql")},
      {"sslsni 0", "localhost", false, {{"sslsni", "0"}}, "", ""},
      {"IP literal", "127.0.0.1", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTlsServer server(fx.Path("ec.crt"), fx.Path("ec.key"), Echo);
    auto tls =
        pg::StartTls(std::make_unique<FdStream>(server.TakeClientFd()), RequireConfig(c.host, c.direct, c.settings));
    ASSERT_FALSE(tls->Write("ping"));
    ASSERT_FALSE(ReadN(*tls, 4).second);
    // Close and Join come before the checks, so the server thread has finished writing sni_ and
    // alpnOffered_.
    tls->Close();
    server.Join();
    EXPECT_EQ(server.sni_, c.wantSni);
    EXPECT_EQ(server.alpnOffered_, c.wantAlpn);
  }
}

TEST(TlsStream, ErrorsOfTheInnerStreamPassThrough) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  std::promise<void> clientTimedOut;
  auto timedOut = clientTimedOut.get_future();
  std::atomic<bool> sawCloseNotify{false};
  // The server reads the greeting and then blocks until the client has timed out before writing,
  // so the client's first read is bound to hit its deadline.
  LocalTlsServer server(fx.Path("ec.crt"), fx.Path("ec.key"), [&](SSL* ssl, int) {
    char hello[5];
    size_t n = 0;
    SSL_read_ex(ssl, hello, sizeof hello, &n);
    timedOut.wait();
    SSL_write_ex(ssl, "late", 4, &n);
    char buf[8];
    int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
    // SSL_read_ex returning 0 with SSL_ERROR_ZERO_RETURN means a close_notify alert arrived.
    sawCloseNotify = r == 0 && SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
  });
  auto tls = pg::StartTls(std::make_unique<FdStream>(server.TakeClientFd()), RequireConfig());
  ASSERT_FALSE(tls->Write("hello"));  // runs the handshake

  // A read time-out is the inner stream's TimeoutError, and the session
  // survives it.
  tls->SetDeadline(pg::Clock::now() + 100ms);
  char c;
  auto [n, err] = tls->Read(&c, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(errors::IsTimeout(err)) << err.Text();
  clientTimedOut.set_value();
  // A later deadline and a second read show that the TLS session still works after the time-out.
  tls->SetDeadline(pg::Clock::now() + 10s);
  auto [data, lateErr] = ReadN(*tls, 4);
  ASSERT_FALSE(lateErr) << lateErr.Text();
  EXPECT_EQ(data, "late");

  tls->Close();  // sends close_notify
  server.Join();
  EXPECT_TRUE(sawCloseNotify);
}

TEST(TlsStream, PeerCloseIsEof) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  // Both an orderly TLS close and an abrupt socket shutdown must surface as EofError rather than
  // as a TLS error.
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "with close_notify" : "without close_notify");
    LocalTlsServer server(fx.Path("ec.crt"), fx.Path("ec.key"), [notify](SSL* ssl, int fd) {
      Echo(ssl, fd);
      if (notify) SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_RDWR);
    });
    auto tls = pg::StartTls(std::make_unique<FdStream>(server.TakeClientFd()), RequireConfig());
    ASSERT_FALSE(tls->Write("ping"));
    ASSERT_FALSE(ReadN(*tls, 4).second);
    char c;
    auto [n, err] = tls->Read(&c, 1);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(errors::As<pg::EofError>(err), nullptr) << err.Text();
    // The session is over: later calls fail the same way.
    EXPECT_TRUE(tls->Write("x"));
  }
}

TEST(TlsStream, HandshakeFailureShowsAtFirstWrite) {
  REQUIRE_FIXTURES();
  const auto& fx = Fixtures::Get();
  // A plain-text peer: the handshake fails, its error comes from Write and
  // again from every later call.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The peer consumes the client's first flight and answers in plain text, which cannot be parsed
  // as a TLS record.
  std::thread peer([fd = fds[1]] {
    char buf[512];
    (void)!::read(fd, buf, sizeof buf);
    (void)!::write(fd, "HTTP/1.0 400 Bad Request\r\n\r\n", 28);
    ::close(fd);
  });
  auto tls = pg::StartTls(std::make_unique<FdStream>(fds[0]), RequireConfig());
  errors::Error err = tls->Write("hello");
  peer.join();
  ASSERT_TRUE(err);
  // The handshake error begins with "tls: ", and a later Read returns the identical stored error.
  EXPECT_EQ(err.Text().rfind("tls: ", 0), 0u) << err.Text();
  char c;
  EXPECT_EQ(tls->Read(&c, 1).second.Text(), err.Text());

  // Verification of the chain against roots that did not sign it.
  LocalTlsServer server(fx.Path("ec.crt"), fx.Path("ec.key"), Echo);
  auto [choices, cfgErr] =
      pg::BuildTlsChoices({{"sslmode", "verify-ca"}, {"sslrootcert", fx.Path("stranger-ca.crt")}}, "localhost", false);
  ASSERT_FALSE(cfgErr);
  // The ec certificate is self-signed, so a chain check against the stranger CA fails with
  // OpenSSL's own reason.
  auto strict = pg::StartTls(std::make_unique<FdStream>(server.TakeClientFd()), *choices[0]);
  EXPECT_EQ(strict->Write("ping").Text(), "tls: certificate verify failed: self-signed certificate");
}

// ---------------------------------------------------------------- test cluster

int DialCluster() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(testsupport::Env("PGPORT"))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Be32(uint32_t v) {
  // Big-endian 32-bit encoding of protocol integers; Be32(8) gives the bytes 00 00 00 08.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string StartupMessage(const std::string& user) {
  // The body is a fixed 32-bit code, then NUL-terminated name and value pairs, ended by one extra
  // NUL.
  std::string body =
      Be32(196608) + "user" + '\0' + user + '\0' + "database" + '\0' + testsupport::Env("DB") + '\0' + '\0';
  // The length field counts itself, hence the +4: a 30-byte body gets a length of 34.
  return Be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// Dials the cluster, asks for TLS and starts it with `config`.
std::unique_ptr<pg::Stream> ClusterTls(const pg::TlsConfig& config) {
  int fd = DialCluster();
  if (fd < 0) return nullptr;
  auto plain = std::make_unique<FdStream>(fd);
  // The FdStream keeps this 20 s deadline after being wrapped, so it bounds the TLS handshake and
  // the login as well.
  plain->SetDeadline(pg::Clock::now() + 20s);
  // Sends the 8-byte TLS request, its length followed by a fixed code. TLS starts only on the
  // single-byte reply "S"; any other reply, or an error, gives nullptr.
  if (plain->Write(Be32(8) + Be32(80877103))) return nullptr;
  auto [answer, err] = ReadN(*plain, 1);
  if (err || answer != "S") return nullptr;
  return pg::StartTls(std::move(plain), config);
}

// The first byte of the server's answer to a startup message, or the error.
std::pair<char, errors::Error> Login(pg::Stream& s, const std::string& user) {
  if (auto err = s.Write(StartupMessage(user))) return {0, err};
  auto [b, err] = ReadN(s, 1);
  // On error the char is 0; otherwise it is the type byte of the server's first reply.
  return {err ? 0 : b[0], err};
}

TEST(TlsCluster, Verification) {
  SKIP_WITHOUT_CLUSTER();
  REQUIRE_FIXTURES();
  const std::string ca = testsupport::Env("CAFILE");
  struct Case {
    const char* name;
    Settings settings;
    std::string host;  // as written; the dial always goes to 127.0.0.1
    std::string wantErr;
  };
  // Expected errors are prefixes, so the stranger-CA case leaves OpenSSL's reason open.
  const std::vector<Case> cases = {
      {"require without roots", {{"sslmode", "require"}}, "127.0.0.1", ""},
      {"require with the CA", {{"sslmode", "require"}, {"sslrootcert", ca}}, "localhost", ""},
      {"verify-ca ignores the name", {{"sslmode", "verify-ca"}, {"sslrootcert", ca}}, "wronghost", ""},
      {"verify-full by name", {{"sslmode", "verify-full"}, {"sslrootcert", ca}}, "localhost", ""},
      {"verify-full by address", {{"sslmode", "verify-full"}, {"sslrootcert", ca}}, "127.0.0.1", ""},
      {"verify-full, name not in the certificate",
       {{"sslmode", "verify-full"}, {"sslrootcert", ca}},
       "wronghost",
       "x509: certificate is not valid for host wronghost"},
      {"verify-full, address not in the certificate",
       {{"sslmode", "verify-full"}, {"sslrootcert", ca}},
       "127.0.0.2",
       "x509: certificate is not valid for host 127.0.0.2"},
      {"verify-ca, CA that signed nothing here",
       {{"sslmode", "verify-ca"}, {"sslrootcert", Fixtures::Get().Path("stranger-ca.crt")}},
       "localhost",
       "tls: certificate verify failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [choices, cfgErr] = pg::BuildTlsChoices(c.settings, c.host, false);
    ASSERT_FALSE(cfgErr) << cfgErr.Text();
    // These modes yield exactly one TLS choice, and at() throws rather than reading past an empty
    // vector.
    auto tls = ClusterTls(*choices.at(0));
    ASSERT_TRUE(tls);
    auto [first, err] = Login(*tls, "ktrust");
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(first, 'R');
    } else {
      EXPECT_EQ(err.Text().rfind(c.wantErr, 0), 0u) << err.Text();
    }
  }
}

TEST(TlsCluster, ClientCertificateLogin) {
  SKIP_WITHOUT_CLUSTER();
  const Settings withCert = {{"sslmode", "verify-full"},
                             {"sslrootcert", testsupport::Env("CAFILE")},
                             {"sslcert", testsupport::Env("CLIENT_CERT")},
                             {"sslkey", testsupport::Env("CLIENT_KEY")}};
  Settings withoutCert = withCert;
  withoutCert.erase("sslcert");
  withoutCert.erase("sslkey");
  // The kcert role must get in with the client certificate and be refused without it. The TLS
  // session itself succeeds in both cases, since Login reports no error either way.
  for (const auto& [settings, want] : {std::pair{withCert, 'R'}, std::pair{withoutCert, 'E'}}) {
    auto [choices, cfgErr] = pg::BuildTlsChoices(settings, "localhost", false);
    ASSERT_FALSE(cfgErr) << cfgErr.Text();
    auto tls = ClusterTls(*choices.at(0));
    ASSERT_TRUE(tls);
    auto [first, err] = Login(*tls, "kcert");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(first, want);  // AuthenticationOk, or the server's refusal
  }
}

TEST(TlsCluster, ServerEndPointIsTheCertificateHash) {
  SKIP_WITHOUT_CLUSTER();
  const std::string der = CertDer(testsupport::Env("SERVER_CERT"));
  auto tls = ClusterTls(RequireConfig("localhost"));
  ASSERT_TRUE(tls);
  ASSERT_FALSE(Login(*tls, "ktrust").second);
  auto [hash, err] = tls->TlsServerEndPoint();
  ASSERT_FALSE(err) << err.Text();
  // The cluster's certificate is signed with SHA-256.
  EXPECT_EQ(hash.size(), 32u);
  // When the server certificate file cannot be read, only the hash length is checked.
  if (!der.empty()) {
    EXPECT_EQ(hash, Digest(EVP_sha256(), der));
  }
}

// Counts the ServerHello messages of a handshake: a HelloRetryRequest comes
// as a second one.
int g_serverHellos = 0;
// OpenSSL message callback: writeP is zero for received messages, and the first byte of a
// handshake message is its type, 2 for ServerHello.
void CountServerHellos(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void*) {
  if (!writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == 2) {
    ++g_serverHellos;
  }
}

TEST(TlsCluster, DefaultServerNeedsNoHelloRetry) {
  SKIP_WITHOUT_CLUSTER();
  pg::TlsConfig config = RequireConfig("localhost");
  ASSERT_TRUE(config.context);
  // The callback goes on the context before the handshake, and the counter is reset just before
  // it, so only this connection's handshake is counted.
  SSL_CTX_set_msg_callback(config.context->ctx, CountServerHellos);
  g_serverHellos = 0;
  auto tls = ClusterTls(config);
  ASSERT_TRUE(tls);
  auto [first, err] = Login(*tls, "ktrust");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first, 'R');
  // Exactly one ServerHello means the server accepted the client's first key share without asking
  // for a retry.
  EXPECT_EQ(g_serverHellos, 1);
}

}  // namespace
