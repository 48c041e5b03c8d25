/*
 * Runs a loopback HTTPS server for tests. The constructor makes two self-signed certificates,
 * writes them as PEM files into a fresh temporary directory, loads the first into GnuTLS
 * credentials, listens on a port the kernel picks and starts one thread. That thread serves each
 * accepted connection to its end before it accepts the next, so a silent connection holds back
 * later ones until its client hangs up or the server stops. Each connection works from a copy of
 * the answer last set by `answer` or `stay_silent`, taken under `mu_`, and records its request
 * line.
 */
#include "client/support/https_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file_io.h"

namespace mirvel::test {

namespace fs = std::filesystem;

namespace {

// GnuTLS reports failure as a negative code. Any such code becomes an exception naming the step,
// so a failed setup ends the test at once.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// A self-signed ECDSA certificate for 127.0.0.1 and localhost.
struct KeyAndCert {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;

  KeyAndCert() {
    check(gnutls_x509_privkey_init(&key), "key init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key generate");
    check(gnutls_x509_crt_init(&crt), "crt init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    const unsigned char serial[] = {1, 2, 3, 4};
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    const time_t now = std::time(nullptr);
    // Activation is an hour back and expiry a day ahead. The certificate is valid from the moment
    // it is made and stays valid for any test run.
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    // The 9 is the length of "localhost"; the string has no terminator counted.
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9), "dn");
    const unsigned char ip[] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip,
                                               GNUTLS_FSAN_APPEND),
          "san ip");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                               GNUTLS_FSAN_APPEND),
          "san dns");
    // The CA flag is set with no path-length limit (-1), and key usage allows certificate signing.
    // Clients can then take this certificate as their own trust anchor.
    check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints");
    check(
        gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
        "key usage");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    // Signing with its own certificate and key is what makes it self-signed.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  }
  ~KeyAndCert() {
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  void write_pem(const fs::path& path) const {
    gnutls_datum_t pem{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem), "export");
    // The PEM buffer is allocated by GnuTLS, hence `gnutls_free` rather than `delete`.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(pem.data), pem.size);
    gnutls_free(pem.data);
  }
};

// Only the reason phrase depends on this; any unlisted status still goes out with its own number.
std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpsServer::HttpsServer() {
  dir_ =
      fs::temp_directory_path() / fs::path(file_io::unique_temp_sibling("https-server")).filename();
  fs::create_directories(dir_);
  ca_file_ = dir_ / "server.pem";
  other_ca_file_ = dir_ / "other.pem";

  KeyAndCert server;
  server.write_pem(ca_file_);
  // Only the PEM of this second pair is kept. A client trusting it cannot verify the server, which
  // presents the first.
  KeyAndCert().write_pem(other_ca_file_);

  gnutls_certificate_credentials_t cred;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");
  cred_ = cred;
  check(gnutls_certificate_set_x509_key(cred, &server.crt, 1, server.key), "set key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port in the zeroed address is 0, so the kernel chooses one; `getsockname` reads it back
  // into `a`.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
  // `run` and the silent wait both poll with a 50 ms timeout, so the thread sees `stop_` and joins
  // within about that time.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void HttpsServer::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  silent_ = false;
  status_ = status;
  body_ = std::move(body);
}

void HttpsServer::stay_silent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> HttpsServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout (0) or error just loops back to check `stop_`.
    if (::poll(&p, 1, 50) != 1) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void HttpsServer::serve(int fd) {
  bool silent;
  int status;
  std::string body;
  {
    std::lock_guard lock(mu_);
    silent = silent_;
    status = status_;
    body = body_;
  }
  // No handshake happens in silence: incoming bytes are read and dropped until the peer closes or
  // errs, or the server stops.
  if (silent) {
    // Until the client gives up.
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) == 1 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  gnutls_session_t session;
  // A client that refuses the certificate hangs up mid-handshake: writing then is an error,
  // not a SIGPIPE that ends the whole test program.
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0) return;
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 10'000);
  int rv;
  // Non-fatal codes such as `GNUTLS_E_AGAIN` retry the handshake; the 10 s timeout bounds it.
  do {
    rv = gnutls_handshake(session);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) {
    gnutls_deinit(session);
    return;
  }
  std::string request;
  char buf[1024];
  // Only the headers are read, up to 64 KiB; any request body is ignored.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // If no CRLF arrived, `find` gives npos and the whole received text is recorded.
    requests_.push_back(request.substr(0, request.find("\r\n")));
  }
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      status, status_text(status), body.size());
  const std::string reply = head + body;
  // `gnutls_record_send` may send part of the buffer, so the loop advances `sent` until all is out
  // or an error stops it.
  for (size_t sent = 0; sent < reply.size();) {
    const ssize_t n = gnutls_record_send(session, reply.data() + sent, reply.size() - sent);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // `GNUTLS_SHUT_WR` sends close_notify without waiting for the client's reply.
  gnutls_bye(session, GNUTLS_SHUT_WR);
  gnutls_deinit(session);
}

}  // namespace mirvel::test
