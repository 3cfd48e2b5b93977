// A TLS client session over another Stream. OpenSSL reads and writes through
// a BIO of our own that calls the inner stream, so the inner stream's
// deadlines, its end-of-stream and its no-SIGPIPE writes hold under TLS too.
#include "internal/pg/net/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "internal/pg/config/tls_context.h"

namespace pg {

namespace {

// Returned by TlsServerEndPoint when the handshake gave no server certificate.
constexpr char kNoPeerCertificates[] = "no peer certificates for channel binding";
// A prefix only: TlsServerEndPoint appends the certificate's signature algorithm name from
// SignatureAlgorithmName.
constexpr std::string_view kUndefinedBinding =
    "tls-server-end-point channel binding is undefined for certificate signature algorithm ";
// ALPN protocol list in wire form, a length byte followed by the name; Setup passes sizeof minus
// one so the terminating NUL is not sent.
constexpr unsigned char kAlpnPostgresql[] = "\x0apostgresql";

// True for IPv4 or IPv6 literals. Setup uses it both to keep addresses out of SNI and to choose
// IP-address rather than host-name certificate checks.
bool IsIpAddress(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Drains OpenSSL's error queue; the codes in the order they were raised.
std::vector<unsigned long> TakeErrors() {
  std::vector<unsigned long> codes;
  while (unsigned long e = ERR_get_error()) codes.push_back(e);
  return codes;
}

// Uses the short reason string when OpenSSL has one registered, else the full formatted error
// text.
std::string ReasonText(unsigned long code) {
  if (const char* r = ERR_reason_error_string(code)) return r;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Declared ahead because Setup needs the method before the BIO callbacks that use TlsStream can be
// defined.
BIO_METHOD* StreamBioMethod();

// Setup failures are not thrown: they land in fatal_ and surface at the first Handshake. The
// handshake runs lazily from Write, Read or TlsServerEndPoint, and once any call fails for good
// every later call returns the same error.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, const TlsConfig& config) : inner_(std::move(inner)), config_(config) {
    Setup();
  }

  ~TlsStream() override {
    Close();
    // Close runs first, so a close_notify still goes out through the BIO and the inner stream
    // before the session is freed.
    SSL_free(ssl_);  // frees the BIO too
  }

  errors::Error Write(std::string_view data) override {
    // The handshake comes before the empty check, so even an empty Write drives it and reports its
    // failure.
    if (auto err = Handshake()) return err;
    if (data.empty()) return errors::Error();
    BeginCall();
    size_t written = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r == 1) return errors::Error();
    // Every write failure, a time-out included, ends the session through Fail.
    return Fail(SSL_get_error(ssl_, r));
  }

  std::pair<size_t, errors::Error> Read(char* buf, size_t n) override {
    if (auto err = Handshake()) return {0, err};
    // As with Write, a zero-length Read still completes the handshake first.
    if (n == 0) return {0, errors::Error()};
    BeginCall();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return {got, errors::Error()};
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_ZERO_RETURN) {  // the server's close_notify
      ERR_clear_error();
      // Kept in fatal_, so every later Read also reports end of stream.
      fatal_ = errors::Make<EofError>();
      return {0, fatal_};
    }
    // ioErr_ is the inner stream's error recorded by BioRead. A time-out here leaves fatal_ unset,
    // so the next Read retries the same record.
    if (code == SSL_ERROR_WANT_READ && ioErr_ && errors::IsTimeout(ioErr_)) {
      // Nothing of a record was consumed: the session stays usable.
      ERR_clear_error();
      return {0, ioErr_};
    }
    return {0, Fail(code)};
  }

  // deadline_ is kept so Close can cap its shutdown wait. The inner stream gets it as well, so BIO
  // reads and writes honour it.
  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    {
      std::lock_guard<std::mutex> lock(deadlineMu_);
      deadline_ = deadline;
    }
    inner_->SetDeadline(deadline);
  }

  void Close() override {
    // Makes Close idempotent; the destructor calls it again.
    if (closed_) return;
    closed_ = true;
    // close_notify is sent only on a session whose handshake succeeded and that has not failed
    // since.
    if (ssl_ && handshakeDone_ && !fatal_) {
      // close_notify, best effort and briefly.
      auto limit = Clock::now() + std::chrono::seconds(1);
      {
        std::lock_guard<std::mutex> lock(deadlineMu_);
        // The limit is one second or the caller's deadline, whichever comes first: with a deadline
        // 200 ms away, shutdown gets 200 ms.
        if (deadline_ && *deadline_ < limit) limit = *deadline_;
      }
      inner_->SetDeadline(limit);
      BeginCall();
      // Its result is ignored; any queued errors are dropped on the next line.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    // The inner stream is closed in every case, even when no TLS shutdown was tried.
    inner_->Close();
  }

  bool IsTls() const override { return true; }

  std::string AlpnProtocol() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    // Before the handshake, or with no protocol agreed, data stays null and the result is empty.
    if (ssl_ && handshakeDone_) SSL_get0_alpn_selected(ssl_, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
  }

  // Hashes the server's DER-encoded certificate with a digest chosen from its signature algorithm.
  // MD5 and SHA-1 signatures are raised to SHA-256; any other key type or digest leaves md null
  // and returns the undefined-binding error.
  std::pair<std::string, errors::Error> TlsServerEndPoint() override {
    if (!handshakeDone_) {
      if (auto err = Handshake()) return {"", err};
    }
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!cert) return {"", errors::New(kNoPeerCertificates)};

    int mdnid = NID_undef, pknid = NID_undef;
    // A failed lookup resets both NIDs, which sends the certificate to the undefined-binding
    // error.
    if (X509_get_signature_info(cert, &mdnid, &pknid, nullptr, nullptr) != 1) mdnid = pknid = NID_undef;
    ERR_clear_error();
    const EVP_MD* md = nullptr;
    if (pknid == NID_rsaEncryption || pknid == NID_rsassaPss || pknid == NID_X9_62_id_ecPublicKey) {
      switch (mdnid) {
        case NID_md5:
        case NID_sha1:
        case NID_sha256: md = EVP_sha256(); break;
        case NID_sha384: md = EVP_sha384(); break;
        case NID_sha512: md = EVP_sha512(); break;
        default: break;
      }
    }
    if (!md) return {"", errors::New(std::string(kUndefinedBinding) + SignatureAlgorithmName(cert))};

    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; it is released at OPENSSL_free below.
    int len = i2d_X509(cert, &der);
    if (len <= 0) {
      ERR_clear_error();
      return {"", errors::New("tls: cannot encode the server certificate")};
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLen = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), hash, &hashLen, md, nullptr);
    OPENSSL_free(der);
    if (ok != 1) {
      ERR_clear_error();
      return {"", errors::New("tls: cannot hash the server certificate")};
    }
    // Raw digest bytes: 32, 48 or 64 long, depending on md.
    return {std::string(reinterpret_cast<char*>(hash), hashLen), errors::Error()};
  }

  // The BIO's side: plain bytes to and from the inner stream.
  int BioRead(BIO* bio, char* buf, size_t n, size_t* got) {
    // Clears any retry flag left by an earlier call, so only this read's outcome counts.
    BIO_clear_retry_flags(bio);
    auto [m, err] = inner_->Read(buf, n);
    if (m > 0) {
      *got = m;
      return 1;
    }
    *got = 0;
    // A read that returns zero bytes and no error becomes EOF, so Handshake and Fail still have an
    // I/O error to report. During the handshake a time-out gets no retry flag: SSL_connect fails
    // and Handshake makes it fatal.
    ioErr_ = err ? err : errors::Make<EofError>();
    // A time-out after the handshake leaves the session intact: OpenSSL
    // sees "try again" and resumes the record on the next Read.
    if (handshakeDone_ && errors::IsTimeout(ioErr_)) BIO_set_retry_read(bio);
    return 0;
  }

  int BioWrite(BIO* bio, const char* buf, size_t n, size_t* written) {
    BIO_clear_retry_flags(bio);
    // No retry flag is set on failure, so a failed write ends the session through Fail with ioErr_
    // as its error.
    if (auto err = inner_->Write(std::string_view(buf, n))) {
      ioErr_ = err;
      *written = 0;
      return 0;
    }
    *written = n;
    return 1;
  }

 private:
  // Each failing step sets fatal_ and returns, skipping the rest. Handshake checks fatal_ before
  // it touches ssl_, so a partly built session is never used.
  void Setup() {
    if (!config_.context || !config_.context->ctx) {
      fatal_ = errors::New("tls: no TLS configuration");
      return;
    }
    ssl_ = SSL_new(config_.context->ctx);
    // A BIO is created only when SSL_new succeeded; either failure gives the same error.
    BIO* bio = ssl_ ? BIO_new(StreamBioMethod()) : nullptr;
    if (!bio) {
      ERR_clear_error();
      fatal_ = errors::New("tls: cannot create a TLS session");
      return;
    }
    // BioReadEx and BioWriteEx recover this object from the BIO's data pointer.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO serves both directions; the session owns it from here on.
    SSL_set_bio(ssl_, bio, bio);

    // RFC 6066: SNI carries host names only, never address literals.
    if (!config_.serverName.empty() && !IsIpAddress(config_.serverName)) {
      if (SSL_set_tlsext_host_name(ssl_, config_.serverName.c_str()) != 1) {
        ERR_clear_error();
        fatal_ = errors::New("tls: invalid server name " + errors::Quote(config_.serverName));
        return;
      }
    }
    if (config_.alpnPostgresql && SSL_set_alpn_protos(ssl_, kAlpnPostgresql, sizeof kAlpnPostgresql - 1) != 0) {
      ERR_clear_error();
      fatal_ = errors::New("tls: cannot offer ALPN");
      return;
    }
    if (config_.verify == TlsVerify::Full) {
      const std::string& host = config_.host;
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      // Rejects wildcards that share a label with other characters, such as f*.example.com.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An empty name would switch the host check off: refuse it instead.
      int ok = 0;
      if (!host.empty()) {
        // An IP literal must match an IP address in the certificate; a name goes through host-name
        // matching.
        ok = IsIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
      }
      if (ok != 1) {
        ERR_clear_error();
        fatal_ = errors::New("x509: cannot verify the certificate against host " + errors::Quote(host));
        return;
      }
    }
  }

  // Called before each OpenSSL call, so the error queue and ioErr_ describe that call only.
  void BeginCall() {
    ERR_clear_error();
    ioErr_ = errors::Error();
  }

  // Runs SSL_connect once. Any failure becomes fatal_, so the handshake is never retried.
  errors::Error Handshake() {
    if (fatal_) return fatal_;
    if (handshakeDone_) return errors::Error();
    BeginCall();
    int r = SSL_connect(ssl_);
    if (r == 1) {
      handshakeDone_ = true;
      return errors::Error();
    }
    // The queue is drained before anything else runs, so the ASN.1 scan below still sees the
    // handshake's errors.
    std::vector<unsigned long> codes = TakeErrors();
    // A failed verify result is reported ahead of the generic TLS error it caused, with its own
    // message.
    if (config_.verify != TlsVerify::None) {
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          fatal_ = errors::New("x509: certificate is not valid for host " + config_.host);
        } else {
          fatal_ = errors::New(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr));
        }
        return fatal_;
      }
    }
    for (unsigned long c : codes) {
      // ASN.1 errors mean the server's certificate could not be parsed.
      if (ERR_GET_LIB(c) == ERR_LIB_ASN1) {
        fatal_ = errors::New("failed to parse certificate from server: " + ReasonText(c));
        return fatal_;
      }
    }
    // An I/O error from the inner stream, such as a time-out or EOF, wins over the TLS alert it
    // produced.
    if (ioErr_) {
      fatal_ = ioErr_;
    } else if (!codes.empty()) {
      fatal_ = errors::New("tls: " + ReasonText(codes.front()));
    } else {
      fatal_ = errors::New("tls: handshake failed");
    }
    return fatal_;
  }

  // After a failed read or write: the session is over; every later call
  // returns the same error.
  errors::Error Fail(int code) {
    // Same preference as Handshake: inner I/O error, then the first queued OpenSSL error, then the
    // SSL_get_error code.
    std::vector<unsigned long> codes = TakeErrors();
    if (ioErr_) {
      fatal_ = ioErr_;
    } else if (!codes.empty()) {
      fatal_ = errors::New("tls: " + ReasonText(codes.front()));
    } else {
      fatal_ = errors::New("tls: session failed (error " + std::to_string(code) + ")");
    }
    return fatal_;
  }

  // Gives the algorithm's name when OpenSSL knows the object, else its dotted numeric form, else
  // "unknown".
  static std::string SignatureAlgorithmName(X509* cert) {
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    char buf[128];
    if (alg && OBJ_obj2txt(buf, sizeof buf, alg->algorithm, 0) > 0) return buf;
    return "unknown";
  }

  std::unique_ptr<Stream> inner_;
  TlsConfig config_;  // holds a reference to the shared SSL_CTX
  // Owns the BIO. It stays null when Setup stopped before SSL_new succeeded.
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  bool closed_ = false;
  errors::Error fatal_;  // once set, every later call fails with it
  // Reset by BeginCall and set by BioRead or BioWrite.
  errors::Error ioErr_;  // the inner stream's error met during the current call
  // Guards only deadline_, which SetDeadline writes and Close reads.
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> deadline_;
};

// Bridges OpenSSL's C callback to the TlsStream stored by Setup.
int BioReadEx(BIO* bio, char* buf, size_t n, size_t* got) {
  return static_cast<TlsStream*>(BIO_get_data(bio))->BioRead(bio, buf, n, got);
}

int BioWriteEx(BIO* bio, const char* buf, size_t n, size_t* written) {
  return static_cast<TlsStream*>(BIO_get_data(bio))->BioWrite(bio, buf, n, written);
}

// Only flush is acknowledged, because BioWrite has already passed the bytes on; every other
// control query gets 0.
long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;  // writes go out at once
    default: return 0;
  }
}

// Built on first use. The function-local static gives thread-safe one-time initialisation, and the
// method is shared by every session and never freed.
BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    // A source/sink BIO type with a fresh type index.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrelon stream");
    BIO_meth_set_read_ex(m, BioReadEx);
    BIO_meth_set_write_ex(m, BioWriteEx);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

// Always returns a stream, even when setup failed; the error shows at the first read or write.
std::unique_ptr<Stream> StartTls(std::unique_ptr<Stream> inner, const TlsConfig& config) {
  return std::make_unique<TlsStream>(std::move(inner), config);
}

}  // namespace pg
