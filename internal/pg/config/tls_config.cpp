// TLS choices of a database host: which connections use TLS, in what order,
// and the OpenSSL context (roots, verification, client certificate) they use.
#include "internal/pg/config/tls_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/pg/config/files.h"
#include "internal/pg/config/tls_context.h"

namespace pg {

namespace {

constexpr std::string_view kUnableToLoadSystemPool = "unable to load system certificate pool: ";
constexpr std::string_view kUnableToReadCaFile = "unable to read CA file: ";
constexpr char kUnableToAddCa[] = "unable to add CA to cert pool";
constexpr char kSslModeInvalid[] = "sslmode is invalid";
constexpr char kCertAndKeyRequired[] = "both \"sslcert\" and \"sslkey\" are required";
constexpr std::string_view kUnableToReadKey = "unable to read sslkey: ";
constexpr char kFailedToDecodeKey[] = "failed to decode sslkey";
constexpr char kUnableToFindPassword[] = "unable to find sslpassword";
constexpr std::string_view kUnableToDecryptKey = "unable to decrypt key: ";
constexpr std::string_view kUnableToReadCert = "unable to read cert: ";
constexpr std::string_view kUnableToLoadCert = "unable to load cert: ";

// The most a root, certificate or key file may hold: far above any bundle
// of trusted roots, far below what would strain memory.
constexpr size_t kMaxTlsFileBytes = 4 * 1024 * 1024;

constexpr char kGroups[] = "P-256:X25519:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The reason of the first error in OpenSSL's queue (the deepest cause), or
// `fallback` when the queue is empty. Empties the queue.
std::string OpenSslMessage(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

bool IsIpAddress(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

struct PemBlock {
  std::string name;
  std::string header;  // the header lines ("Proc-Type: ...\nDEK-Info: ...\n"), "" when none
  std::string data;    // the decoded bytes
};

// Reads the next PEM block from `bio`; nullopt when there is none left (or
// the rest is not PEM).
std::optional<PemBlock> NextPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name ? name : "", header ? header : "",
             std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

X509Ptr ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> PemCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemBio(pem);
  if (!bio) return certs;
  while (auto block = NextPemBlock(bio.get())) {
    if (block->name != "CERTIFICATE" || !block->header.empty()) continue;
    if (X509Ptr c = ParseCertificate(block->data)) certs.push_back(std::move(c));
    ERR_clear_error();
  }
  return certs;
}

// Hands the sslpassword to OpenSSL's PEM decryption.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const std::string& pw = *static_cast<const std::string*>(u);
  if (pw.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}

// The client's private key from the key file's first PEM block. A plain
// block that holds no usable key is no error of reading: it fails the pairing
// with the certificate, after the certificate file has been read, and comes
// back as `pairError`.
std::pair<PkeyPtr, errors::Error> LoadClientKey(const std::string& keyPath, const std::string& password,
                                                std::string* pairError) {
  auto [text, readErr] = ReadRegularFile(keyPath, kMaxTlsFileBytes);
  if (readErr) return {nullptr, errors::Prefix(kUnableToReadKey, readErr)};
  BioPtr bio = MemBio(text);
  std::optional<PemBlock> block = bio ? NextPemBlock(bio.get()) : std::nullopt;
  OPENSSL_cleanse(text.data(), text.size());
  if (!block) return {nullptr, errors::New(kFailedToDecodeKey)};

  std::string& der = block->data;
  PkeyPtr key;
  if (block->header.find("DEK-Info") != std::string::npos) {
    // A legacy encrypted key: the password decrypts it into a PKCS #1 RSA key.
    if (password.empty()) return {nullptr, errors::New(kUnableToFindPassword)};
    EVP_CIPHER_INFO cipher;
    ERR_clear_error();
    if (PEM_get_EVP_CIPHER_INFO(block->header.data(), &cipher) != 1) {
      return {nullptr, errors::New(std::string(kUnableToDecryptKey) + OpenSslMessage("unknown encryption header"))};
    }
    long len = static_cast<long>(der.size());
    std::string pw = password;
    int ok = PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(der.data()), &len, PasswordCallback, &pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    if (ok != 1) {
      return {nullptr, errors::New(std::string(kUnableToDecryptKey) + OpenSslMessage("decryption failed"))};
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) {
      ERR_clear_error();
      return {nullptr, errors::New(std::string(kUnableToDecryptKey) +
                                   "decrypted key is not a PKCS #1 RSA private key (wrong sslpassword?)")};
    }
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!key) {
      ERR_clear_error();
      OPENSSL_cleanse(der.data(), der.size());
      *pairError = "failed to parse private key in sslkey (" + block->name + " block)";
      return {nullptr, errors::Error()};
    }
  }
  OPENSSL_cleanse(der.data(), der.size());
  return {std::move(key), errors::Error()};
}

// Reads the client certificate and key and installs them in `ctx`.
errors::Error LoadClientCertificate(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath,
                                    const std::string& password) {
  std::string pairError;
  auto [key, keyErr] = LoadClientKey(keyPath, password, &pairError);
  if (keyErr) return keyErr;

  auto [pem, readErr] = ReadRegularFile(certPath, kMaxTlsFileBytes);
  if (readErr) return errors::Prefix(kUnableToReadCert, readErr);
  std::vector<X509Ptr> chain = PemCertificates(pem);
  if (chain.empty()) return errors::New(std::string(kUnableToLoadCert) + "no certificate found in sslcert");
  if (!key) return errors::New(std::string(kUnableToLoadCert) + pairError);

  ERR_clear_error();
  if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
    return errors::New(std::string(kUnableToLoadCert) + OpenSslMessage("private key does not match public key"));
  }
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return errors::New(std::string(kUnableToLoadCert) + OpenSslMessage("certificate rejected"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return errors::New(std::string(kUnableToLoadCert) + OpenSslMessage("chain certificate rejected"));
    }
  }
  return errors::Error();
}

// The system's trusted roots, loaded once per process and shared by every
// context that trusts them (an X509_STORE is safe to share once built).
std::pair<X509_STORE*, std::string> SystemRoots() {
  static const std::pair<X509_STORE*, std::string> roots = []() -> std::pair<X509_STORE*, std::string> {
    X509_STORE* store = X509_STORE_new();
    if (!store) return {nullptr, OpenSslMessage("out of memory")};
    ERR_clear_error();
    if (X509_STORE_set_default_paths(store) != 1) {
      std::string msg = OpenSslMessage("no system roots found");
      X509_STORE_free(store);
      return {nullptr, msg};
    }
    return {store, ""};
  }();
  return roots;
}

std::string Setting(const std::map<std::string, std::string>& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace

std::pair<std::vector<TlsChoice>, errors::Error> BuildTlsChoices(const std::map<std::string, std::string>& settings,
                                                                 const std::string& host, bool directNegotiation) {
  using Result = std::pair<std::vector<TlsChoice>, errors::Error>;
  auto fail = [](errors::Error e) { return Result{{}, std::move(e)}; };

  auto modeIt = settings.find("sslmode");
  std::string sslmode = modeIt == settings.end() ? "prefer" : modeIt->second;
  if (directNegotiation && sslmode == "prefer") sslmode = "require";

  // Plain only, with no roots to read: no context to build. (A root
  // certificate file is still read and checked under "disable"; "system"
  // turns the mode into verify-full.)
  const std::string rootCert = Setting(settings, "sslrootcert");
  if (sslmode == "disable" && rootCert.empty()) return Result{{TlsChoice()}, errors::Error()};

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(errors::New("unable to create TLS context: " + OpenSslMessage("out of memory")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // OpenSSL's own groups, with P-256 moved to the front: the ClientHello
  // carries a key share for the first group only, and P-256 is the one a
  // PostgreSQL server takes by default (ssl_ecdh_curve prime256v1), so the
  // handshake needs no HelloRetryRequest. X25519 and the rest stay offered.
  if (SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1) {
    return fail(errors::New("unable to create TLS context: " + OpenSslMessage("unknown group")));
  }

  // Trusted roots.
  bool rootsSet = false;
  if (!rootCert.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (rootCert == "system") {
      auto [system, msg] = SystemRoots();
      if (!system) return fail(errors::New(std::string(kUnableToLoadSystemPool) + msg));
      SSL_CTX_set1_cert_store(ctx.get(), system);
      sslmode = "verify-full";
    } else {
      auto [pem, err] = ReadRegularFile(rootCert, kMaxTlsFileBytes);
      if (err) return fail(errors::Prefix(kUnableToReadCaFile, err));
      std::vector<X509Ptr> certs = PemCertificates(pem);
      size_t added = 0;
      for (auto& c : certs) {
        if (X509_STORE_add_cert(store, c.get()) == 1) ++added;
        ERR_clear_error();  // a duplicate is not an error
      }
      if (added == 0) return fail(errors::New(kUnableToAddCa));
      // Every certificate of the file is a trust anchor, even one that is
      // not self-signed (an intermediate or the server's own certificate).
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    }
    rootsSet = true;
  }

  // Mode: the choices and the verification.
  enum class Order { TlsOnly, PlainThenTls, TlsThenPlain };
  Order order = Order::TlsOnly;
  TlsVerify verify = TlsVerify::None;
  if (sslmode == "disable") {
    return Result{{TlsChoice()}, errors::Error()};
  } else if (sslmode == "allow") {
    order = Order::PlainThenTls;
  } else if (sslmode == "prefer") {
    order = Order::TlsThenPlain;
  } else if (sslmode == "require") {
    verify = rootsSet ? TlsVerify::ChainOnly : TlsVerify::None;
  } else if (sslmode == "verify-ca") {
    verify = TlsVerify::ChainOnly;
  } else if (sslmode == "verify-full") {
    verify = TlsVerify::Full;
  } else {
    return fail(errors::New(kSslModeInvalid));
  }
  if (verify != TlsVerify::None && !rootsSet) {
    // The system's roots; should they be missing, verification fails at the
    // handshake and says so.
    if (X509_STORE* system = SystemRoots().first) SSL_CTX_set1_cert_store(ctx.get(), system);
  }
  // With SSL_VERIFY_PEER the chain is verified against the roots, the
  // server's further certificates serving as intermediates; the host name is
  // checked per session (tls_stream.cpp) only under Full.
  SSL_CTX_set_verify(ctx.get(), verify == TlsVerify::None ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  // Client certificate.
  const std::string sslcert = Setting(settings, "sslcert");
  const std::string sslkey = Setting(settings, "sslkey");
  if (!sslcert.empty() || !sslkey.empty()) {
    if (sslcert.empty() || sslkey.empty()) return fail(errors::New(kCertAndKeyRequired));
    if (auto err = LoadClientCertificate(ctx.get(), sslcert, sslkey, Setting(settings, "sslpassword"))) {
      return fail(err);
    }
  }

  TlsConfig config;
  config.host = host;
  config.verify = verify;
  config.alpnPostgresql = directNegotiation;
  auto sniIt = settings.find("sslsni");
  if ((sniIt == settings.end() || sniIt->second == "1") && !IsIpAddress(host)) config.serverName = host;
  if (verify == TlsVerify::Full) config.serverName = host;
  config.context = std::make_shared<const TlsContext>(ctx.release());

  switch (order) {
    case Order::PlainThenTls: return Result{{TlsChoice(), TlsChoice(config)}, errors::Error()};
    case Order::TlsThenPlain: return Result{{TlsChoice(config), TlsChoice()}, errors::Error()};
    case Order::TlsOnly: break;
  }
  return Result{{TlsChoice(std::move(config))}, errors::Error()};
}

}  // namespace pg
