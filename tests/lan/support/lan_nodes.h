// Nodes on the lab's machines: the headless node program (`lan_node`) and the relay, started
// inside a machine with a data directory of their own, and the strokes the tests draw.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/key.h"
#include "base/normalize.h"
#include "base/point.h"
#include "base/resample.h"
#include "lan/support/netlab.h"
#include "node/substrate.h"

namespace mirvel::lan {

using namespace std::chrono_literals;

// The environment of a program on `m`, keeping its files under `m.dir() / label`, plus `extra`.
inline std::vector<std::string> node_env(const netlab::Machine& m, const std::string& label,
                                         std::vector<std::string> extra = {}) {
  const auto data = m.dir() / label;
  std::filesystem::create_directories(data);
  std::vector<std::string> env{"MIRVEL_DATA_DIR=" + data.string(), m.bus_env(),
                               "PATH=/usr/bin:/bin"};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) env.push_back(fmt::format("{}={}", pass, v));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A node program on `m`: `args` are its command line, `extra` more environment.
inline Result<netlab::Process*> start_node(netlab::Machine& m, const std::string& label,
                                           std::vector<std::string> args = {},
                                           std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{LAN_NODE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return m.start(label, netlab::Program{argv, node_env(m, label, std::move(extra)), true});
}

// The relay program on `m`, answering at `bind`.
inline Result<netlab::Process*> start_relay(netlab::Machine& m, const std::string& bind) {
  return m.start("relay", netlab::Program{{RELAY_PATH, "--bind", bind, "--key",
                                           (m.dir() / "relay.key").string()},
                                          node_env(m, "relay"),
                                          false});
}

// The words of an answer.
inline std::vector<std::string> words(const std::optional<std::string>& line) {
  std::vector<std::string> out;
  if (!line) return out;
  std::istringstream in(*line);
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// Asks until the answer satisfies `ok`, or `limit` passes; the last answer.
template <class Ok>
std::optional<std::string> ask_until(netlab::Process& p, const std::string& question, Ok ok,
                                     std::chrono::milliseconds limit = 20s) {
  std::optional<std::string> last;
  netlab::wait_for(
      [&] {
        last = p.ask(question, 10s);
        return last && ok(*last);
      },
      limit);
  return last;
}

// A "Z" as a hand draws it on the canvas, in pixels.
inline std::vector<Point> zed() {
  const Point corners[] = {{200, 150}, {600, 150}, {200, 450}, {600, 450}};
  std::vector<Point> out;
  for (size_t s = 0; s + 1 < std::size(corners); ++s)
    for (int i = 0; i < 20; ++i) {
      const double t = i / 20.0;
      out.push_back({corners[s].x + t * (corners[s + 1].x - corners[s].x),
                     corners[s].y + t * (corners[s + 1].y - corners[s].y)});
    }
  out.push_back(corners[3]);
  return out;
}

// The key the session takes for a stroke.
inline GestureKey key_of(const std::vector<Point>& points) {
  return key::gesture_key_from_path(normalize::normalize(resample::resample(points, 64)));
}

// The same stroke drawn by another hand: every point moved by up to `reach` pixels each way, and
// never onto the same place as `stroke` (so it is a near place, not the place itself).
inline std::vector<Point> another_hand(const std::vector<Point>& stroke, double reach) {
  const GestureKey original = key_of(stroke);
  for (uint32_t seed = 1;; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-reach, reach);
    std::vector<Point> out = stroke;
    for (Point& p : out) {
      p.x += d(rng);
      p.y += d(rng);
    }
    if (!same_place(key_of(out), original)) return out;
  }
}

inline std::string draw_command(const std::vector<Point>& points) {
  std::string out = "draw";
  for (const Point& p : points)
    out += fmt::format(" {:.2f},{:.2f}", p.x, p.y);
  return out;
}

// The first 17 bytes of a key in hex: what makes it a place.
inline std::string place_hex(const std::string& key_hex) {
  return key_hex.substr(0, 2 * kPlaceBytes);
}

}  // namespace mirvel::lan
