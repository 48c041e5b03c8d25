// Hostile requests handled by the content daemon: no handler crashes or overflows on any value
// a request can carry, and every reply it gives reads back through our program's envelope
// reader. Requests that name files or other daemons' sockets (add, materialize, push,
// ticket_import) are left out: a fuzzer must not write or dial wherever its input points.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pemto_daemon/daemon.h"
#include "pemto_proto/envelope.h"
#include "pemto_proto/request.h"

namespace {

namespace fs = std::filesystem;
using mirvel::pemto_proto::Request;

// A daemon on a fresh store, replaced now and then so that its store and pins stay small.
constexpr int kRunsPerDaemon = 2000;

struct Sandbox {
  fs::path dir;
  std::shared_ptr<mirvel::pemto_daemon::Daemon> daemon;
  int runs = 0;
  int generation = 0;

  Sandbox() {
    std::string tmpl =
        (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/pemtofuzzXXXXXX");
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Sandbox() {
    daemon.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  mirvel::pemto_daemon::Daemon& get() {
    if (!daemon || ++runs >= kRunsPerDaemon) {
      daemon.reset();
      std::error_code ec;
      fs::remove_all(dir / "store", ec);
      mirvel::pemto_daemon::Config config;
      config.store = dir / "store";
      config.socket = dir / "s.sock";
      config.discovery = false;
      auto d = mirvel::pemto_daemon::Daemon::open(std::move(config));
      if (!d) std::abort();
      daemon = std::move(*d);
      runs = 0;
    }
    return *daemon;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox sandbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = mirvel::pemto_proto::read_request(text);
  if (!request) return 0;
  if (request->get_if<Request::Add>() || request->get_if<Request::Materialize>() ||
      request->get_if<Request::Push>() || request->get_if<Request::TicketImport>())
    return 0;
  auto reply = sandbox.get().handle(*request);
  auto again = mirvel::pemto_proto::read_envelope(mirvel::pemto_proto::to_json(reply));
  if (!again || !(*again == reply)) std::abort();
  return 0;
}
