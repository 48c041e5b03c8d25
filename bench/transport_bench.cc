// QUIC transport on loopback: handshake latency, and a fetch-sized transfer against a plain TCP
// copy of the same bytes timed in alternation with it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "alternating.h"
#include "transport/transport.h"

namespace mirvel::transport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAnswer = 16 << 20;

Transport make(const Identity& id, bool large_datagrams = true) {
  TransportOptions o;
  o.initial_rtt = std::chrono::milliseconds(10);
  o.large_loopback_datagrams = large_datagrams;
  auto t = Transport::create(id, SocketAddr::v4({127, 0, 0, 1}, 0), o);
  if (!t) throw std::runtime_error(t.error().full());
  return std::move(*t);
}

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x12345678;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// A node answering on its own thread, the way the blob server does: accept a connection, run
// `serve` on it, wait for the dialler to close. Stops after the connection made while `stop`
// is set.
class Server {
 public:
  template <class F>
  explicit Server(F serve, bool large_datagrams = true)
      : id(Identity::generate()), t(make(id, large_datagrams)), addr(*t.local_addr()) {
    thread_ = std::thread([this, serve] {
      for (;;) {
        auto conn = t.accept();
        if (!conn || stop) return;
        serve(*conn);
      }
    });
  }
  ~Server() {
    stop = true;
    Identity knock = Identity::generate();
    Transport k = make(knock);
    (void)k.connect(id.peer_id(), addr);
    thread_.join();
  }

  Identity id;
  Transport t;
  SocketAddr addr;
  std::atomic<bool> stop{false};

 private:
  std::thread thread_;
};

void BM_Handshake(benchmark::State& state) {
  Server server([](Connection& conn) { conn.wait_closed(); });
  Identity cid = Identity::generate();
  Transport client = make(cid);
  for (auto _ : state) {
    auto start = Clock::now();
    auto conn = client.connect(server.id.peer_id(), server.addr);
    auto end = Clock::now();
    if (!conn) {
      state.SkipWithError(conn.error().full().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    conn->close(0, "bye");
  }
}
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- the TCP reference ----

class TcpSource {
 public:
  explicit TcpSource(const std::vector<uint8_t>& data) : data_(data) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        size_t off = 0;
        while (off < data_.size()) {
          ssize_t n = ::send(c, data_.data() + off, data_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~TcpSource() {
    stop_ = true;
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    ::close(c);
    thread_.join();
    ::close(listener_);
  }

  // Connects and reads everything until the source closes.
  size_t fetch(std::vector<uint8_t>& out) const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) < 0) return 0;
    size_t got = 0;
    for (;;) {
      ssize_t n = ::recv(c, out.data() + got, out.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == out.size()) {
        char extra;
        if (::recv(c, &extra, 1, 0) != 0) got = 0;  // the source sent more than it should
        break;
      }
    }
    ::close(c);
    return got;
  }

 private:
  const std::vector<uint8_t>& data_;
  int listener_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One fetch per iteration, as the blob exchange does it: dial, send a 32-byte request, read a
// 16 MiB answer, close. The TCP copy of the same bytes (connect, read to the end) runs in
// alternation with it; the reported time is the QUIC fetch's, the ratios are of medians. Argument
// 1: datagrams as large as the loopback interface allows (what two nodes on one host use); 0:
// shaped like internet traffic.
void BM_Fetch16MiBAgainstTcp(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const auto answer = payload(kAnswer);
  Server server(
      [&](Connection& conn) {
        auto stream = conn.accept_bi();
        if (!stream) return;
        auto& [send, recv] = *stream;
        if (!recv.read_to_end(64)) return;
        if (!send.write_all(answer) || !send.finish()) return;
        conn.wait_closed();
      },
      large);
  TcpSource tcp(answer);
  Identity cid = Identity::generate();
  Transport client = make(cid, large);
  const std::vector<uint8_t> request(32, 0x42);
  std::vector<uint8_t> tcp_buf(kAnswer);
  bench::Alternating<2> timed;
  std::optional<std::string> failed;
  auto quic = [&] {
    auto conn = client.connect(server.id.peer_id(), server.addr);
    if (!conn) {
      failed = conn.error().full();
      return;
    }
    auto stream = conn->open_bi();
    if (!stream) {
      failed = stream.error().full();
      return;
    }
    auto& [send, recv] = *stream;
    if (!send.write_all(request) || !send.finish()) {
      failed = "request not sent";
      return;
    }
    auto got = recv.read_to_end(kAnswer);
    if (!got || got->size() != kAnswer) {
      failed = got ? "short answer" : got.error().full();
      return;
    }
    conn->close(0, "bye");
  };
  auto copy = [&] {
    if (tcp.fetch(tcp_buf) != kAnswer) failed = "TCP copy incomplete";
  };

  for (auto _ : state) {
    const double took = timed.round(1, quic, copy)[0];
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.SetIterationTime(took);
  }
  const double mib = static_cast<double>(kAnswer) / (1 << 20);
  state.counters["quic_MiB/s"] = mib / timed.median(0);
  state.counters["tcp_MiB/s"] = mib / timed.median(1);
  state.counters["quic/tcp"] = timed.median(1) / timed.median(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswer));
}
BENCHMARK(BM_Fetch16MiBAgainstTcp)
    ->ArgName("large_datagrams")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirvel::transport
