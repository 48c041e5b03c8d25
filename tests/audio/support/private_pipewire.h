// A private PipeWire daemon with a null sink ("test-sink", mono, with a monitor), in a runtime
// directory of its own; once started, this process talks only to it. No session manager runs:
// what one would do (give a stream its port and link it) the tests do by hand with PipeWire's
// command-line tools, when they choose to, and listen to the sink's monitor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/backend_pw.h"
#include "audio/io.h"

extern char** environ;

namespace mirvel::test {

class PrivatePipeWire {
 public:
  // Starts the daemon and points this process at it; `ok()` tells whether it came up.
  PrivatePipeWire() {
    dir_ = std::filesystem::temp_directory_path() /
           ("mirvel-pw-" + std::to_string(::getpid()) + "-" + std::to_string(++count()));
    std::filesystem::create_directories(dir_ / "run");
    std::ofstream(dir_ / "pipewire.conf") << R"(
context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-access }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = test-sink
      media.class = Audio/Sink audio.position = [ MONO ] audio.rate = 48000 object.linger = true
      adapter.auto-port-config = { mode = dsp monitor = true control = false position = preserve } } }
]
)";
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
    start();
  }
  ~PrivatePipeWire() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  bool ok() const { return daemon_ > 0 && audio::backend_pw::available(); }
  // PipeWire's command-line tools, with which the tests link streams.
  static bool have_tools() {
    return std::system(
               "(command -v pw-link && command -v pw-cli && command -v pw-dump) >/dev/null "
               "2>&1") == 0;
  }

  // Ends the daemon, as a crash or a restart of the sound server would.
  void stop() {
    if (daemon_ <= 0) return;
    resume();
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = 0;
  }
  // Stops the daemon without ending it, as a sound server that hangs: it still takes
  // connections, and answers nothing. `resume` lets it go on.
  void hang() {
    if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
  }
  void resume() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
  }
  // Starts it (again); true once it answers.
  bool start() {
    if (daemon_ > 0) return ok();
    std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    std::string conf = (dir_ / "pipewire.conf").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) && std::strncmp(*e, "PIPEWIRE_", 9))
        env.push_back(*e);
    }
    env.push_back(runtime.data());
    env.push_back(nullptr);
    const char* argv[] = {"pipewire", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawnp(&daemon_, "pipewire", &actions, nullptr, const_cast<char**>(argv),
                     env.data()) != 0) {
      daemon_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; daemon_ > 0 && i < 500 && !audio::backend_pw::available(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok();
  }

  // Standard output of a shell command, run with this process's environment.
  static std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // The id of our stream node of the given media category ("Playback", "Capture"), once the
  // daemon lists it.
  static std::optional<int> mirvel_node(const std::string& category, int attempts = 50) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      auto dump = nlohmann::json::parse(shell("pw-dump"), nullptr, false);
      if (dump.is_array()) {
        for (auto& o : dump) {
          auto props =
              o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
          if (props.value("node.name", "") == "mirvel" &&
              props.value("media.category", "") == category) {
            return o.value("id", -1);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // What a session manager would do: give the stream one mono port and link it.
  static bool link(const std::string& category, const std::string& from, const std::string& to) {
    auto id = mirvel_node(category);
    if (!id) return false;
    const char* dir = category == "Playback" ? "Output" : "Input";
    shell(
        fmt::format("pw-cli s {} PortConfig '{{ direction: {}, mode: dsp, format: {{ mediaType: "
                    "audio, mediaSubtype: raw, format: F32P, rate: 48000, channels: 1, position: "
                    "[ MONO ] }} }}'",
                    *id, dir));
    for (int attempt = 0; attempt < 50; ++attempt) {
      shell(fmt::format("pw-link {} {}", from, to));
      std::string links = shell("pw-link -l");
      if (links.find(from) != std::string::npos && links.find(to) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Our output to the sink; the sink's monitor to our microphone.
  static bool link_output() {
    return link("Playback", "mirvel:output_MONO", "test-sink:playback_MONO");
  }
  static bool link_input() {
    return link("Capture", "test-sink:monitor_MONO", "mirvel:input_MONO");
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t daemon_ = 0;
};

// The sink's monitor, heard through a stream of the listener's own linked to it: how many of the
// samples that came out `counts` took. The stream is PipeWire's alone and waits for its link as
// long as linking takes: on a loaded machine that can be longer than an opener waits for it
// before ALSA stands in.
class SinkMonitor {
 public:
  explicit SinkMonitor(std::function<bool(float)> counts) : counts_(std::move(counts)) {
    auto in = audio::backend_pw::connect(
        "Capture", audio::backend_pw::CaptureCallback([this](std::span<const float> s) {
          heard_ += static_cast<uint64_t>(std::count_if(s.begin(), s.end(), counts_));
        }),
        std::chrono::milliseconds(0));
    if (!in) return;
    stream_.emplace(std::move(*in));
    linked_ = PrivatePipeWire::link_input();
  }
  bool ok() const { return linked_ && stream_.has_value(); }
  uint64_t heard() const { return heard_.load(); }

 private:
  std::function<bool(float)> counts_;
  std::atomic<uint64_t> heard_{0};
  bool linked_ = false;
  std::optional<audio::backend_pw::PwStream> stream_;
};

}  // namespace mirvel::test
