// A one-thread HTTPS server on 127.0.0.1 for tests, with a self-signed certificate made at start
// (its PEM file serves clients as their only trust anchor). Each connection gets the answer set
// last: a status and a body, or silence (the connection is held open and nothing is said, not
// even the TLS handshake).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirvel::test {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void answer(int status, std::string body);
  void stay_silent();

  // "https://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  // The certificate the server presents; trusting it is trusting the server.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A certificate of another self-signed server (for clients that must refuse this one).
  const std::filesystem::path& other_ca_file() const { return other_ca_file_; }
  // The request lines received so far ("GET /version HTTP/1.1").
  std::vector<std::string> requests();

 private:
  struct Cert;
  void run();
  void serve(int fd);

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path other_ca_file_;
  void* cred_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool silent_ = false;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace mirvel::test
