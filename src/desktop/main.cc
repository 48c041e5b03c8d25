// mirvel: the desktop program. Reads the command line, decides once whether the content daemon
// is used, then runs the toolkit's main loop until the last window closes.
#include <adwaita.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/print.h"
#include "desktop/app.h"
#include "desktop/cli.h"
#include "desktop/component.h"
#include "desktop/msg.h"

namespace {

using namespace mirvel::app;

// Reverse-DNS name of the application for the toolkit and the desktop.
constexpr const char* kApplicationId = "org.mirvel.Mirvel";
// The toolkit's theme that libadwaita puts in place of the toolkit's own.
constexpr const char* kEmptyTheme = "Adwaita-empty";

// Owned by `main` for the whole run; the start-up handler takes the payload exactly once.
struct Startup {
  std::optional<AppInit> init;
  std::optional<App::Started> started;
  std::shared_ptr<Mailbox<Msg>> inbox = Mailbox<Msg>::create();
  // Never dropped: it lives until the process ends.
  std::unique_ptr<App> app;
};

void on_startup(GApplication* application, gpointer data) {
  auto* startup = static_cast<Startup*>(data);
  if (!startup->init || !startup->started) return;
  const AppInit init = std::move(*startup->init);
  App::Started started = std::move(*startup->started);
  startup->init.reset();
  startup->started.reset();
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application));
  gtk_window_set_title(GTK_WINDOW(window), std::string(kMainTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, kMainHeight);
  startup->app =
      App::assemble(init.mode, init.mode != kModeOwn || init.fullscreen, std::move(started.session),
                    std::move(started.events), GTK_WINDOW(window), startup->inbox);
  gtk_application_add_window(GTK_APPLICATION(application), GTK_WINDOW(window));
}

void on_activate(GApplication* application, gpointer) {
  if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(application)))
    gtk_window_present(window);
}

// The application the stop signals end; set before its main loop runs, which is where they are
// handled.
GApplication* to_stop = nullptr;

// A service manager stops the program with SIGTERM, a terminal with SIGINT. Either ends it as the
// closing of its window does, so that a voice being recorded and the saves under way are kept:
// the signals' own action would end it at once.
gboolean on_stop_signal(gpointer name) {
  mirvel::print_to(stderr, "{}: closing\n", static_cast<const char*>(name));
  if (to_stop) g_application_quit(to_stop);
  return G_SOURCE_CONTINUE;
}

void install_style_sheet() {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyleSheet.data(),
                                  static_cast<gssize>(kStyleSheet.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines go out as they happen, also into a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (!parsed) {
    mirvel::print_to(stderr, "{}", format_cli_error(parsed.error()));
    return 1;
  }
  if (std::holds_alternative<HelpWanted>(*parsed)) {
    mirvel::print_to(stdout, "{}", usage_text());
    std::fflush(stdout);
    std::exit(0);
  }

  // Before any thread exists: the network start reads the variable later.
  SocketProbe probe = probe_daemon_socket(process_env, path_exists);
  if (probe.outcome == SocketProbe::Outcome::Found) {
    ::setenv("MIRVEL_PEMTO_SOCKET", probe.path.c_str(), 1);
  } else if (probe.outcome == SocketProbe::Outcome::NotFound) {
    mirvel::print_to(stderr, "{}\n", kNoSocketWarning);
  }

  // From here on a stop signal waits for the main loop, which ends as a closed window ends it.
  const guint stop_sources[] = {
      g_unix_signal_add(SIGTERM, on_stop_signal, const_cast<char*>("SIGTERM")),
      g_unix_signal_add(SIGINT, on_stop_signal, const_cast<char*>("SIGINT"))};

  choose_renderer();
  // The toolkit parses its whole built-in theme when the display's settings are made, and
  // libadwaita swaps it for an empty one straight after: the settings are made with the empty
  // one instead. Only while they are made: libadwaita loads its own styles only when it sees no
  // theme named in the environment. A theme the user named is left alone.
  const bool empty_theme_first = !std::getenv("GTK_THEME");
  if (empty_theme_first) ::setenv("GTK_THEME", kEmptyTheme, 1);
  const bool display = gtk_init_check();
  if (empty_theme_first) {
    if (display) gtk_settings_get_default();
    ::unsetenv("GTK_THEME");
  }
  if (!display) {
    mirvel::print_to(stderr, "Error: cannot open a display\n");
    return 1;
  }
  Startup startup;
  startup.init = std::get<AppInit>(std::move(*parsed));
  // The network, the audio and the session start while the styles below are parsed, which is
  // most of the toolkit's start-up. Started only now: the environment is not changed after
  // this (the toolkit's own start, which may change it, is done), and awaited before the
  // application runs, which changes it again.
  // Done here, on this thread, when no other thread can be had.
  std::future<App::Started> started =
      std::async(std::launch::async | std::launch::deferred,
                 [&init = *startup.init] { return App::start(init); });

  // Dark before there is a window, whose widgets would otherwise be styled light and then dark.
  // (libadwaita parses its base style sheet twice for a dark start, once for a light one, in
  // whatever order this is asked.)
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_FORCE_DARK);
  adw_init();
  AdwApplication* application = adw_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  to_stop = G_APPLICATION(application);
  install_style_sheet();
  startup.started = started.get();
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &startup);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  // The toolkit sees none of our arguments and parses none of its own.
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  // No main loop handles a stop signal any more, and the wait below may last minutes (a save
  // behind a content daemon that does not answer): a further one, the user's way to cut the wait
  // short, ends the program at once, as the signal's own action does (set here, not left to
  // what removing the sources does). Nothing on disk is left half-written by it: every file is
  // written to a temporary sibling and renamed.
  for (const guint source : stop_sources)
    g_source_remove(source);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  // The threads that post learn that the App is gone and end.
  startup.inbox->close();
  // A recording under way, recordings still being saved and the lists' latest changes run on
  // threads that `_Exit` would cut off: they finish first, now that nothing on screen waits for
  // them.
  if (startup.app) startup.app->before_exit();
  // Background threads are never joined and still use the node, the session's channels and the
  // process-wide sinks: end without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
