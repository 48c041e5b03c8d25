// Tests that build widgets: the toolkit started once per test program on a private X server.
#pragma once

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "desktop/cli.h"
#include "desktop/support/display.h"

namespace mirvel::test {

class OnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server_ || !why_.empty()) return;
    std::string why;
    server_ = Xvfb::start(1280, 800, &why).release();
    if (!server_) {
      why_ = why;
      return;
    }
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus here; a test program that looks at accessible names chooses the
    // toolkit's own test backend before this runs.
    ::setenv("GTK_A11Y", "none", 0);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    app::choose_renderer();
    ready_ = gtk_init_check();
    if (ready_) adw_init();
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
    ASSERT_TRUE(ready_) << "gtk_init_check failed on " << server_->display();
  }
  // Iterates the main loop until `done` holds, with a generous limit.
  template <class F>
  static bool spin_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      g_main_context_iteration(nullptr, false);
      g_usleep(2000);
    }
    return true;
  }
  // The server lives until the test program ends.
  static inline Xvfb* server_ = nullptr;
  static inline std::string why_;
  static inline bool ready_ = false;
};

}  // namespace mirvel::test
