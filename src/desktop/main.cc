// mirvel: the desktop program. Reads the command line, decides once whether the content daemon
// is used, then runs the toolkit's main loop until the last window closes.
#include <adwaita.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/cli.h"
#include "desktop/draw.h"
#include "desktop/scene.h"
#include "desktop/side.h"

namespace {

using namespace mirvel::app;

// Reverse-DNS name of the application for the toolkit and the desktop.
constexpr const char* kApplicationId = "org.mirvel.Mirvel";

// Owned by `main` for the whole run; the start-up handler takes the payload exactly once.
struct Startup {
  std::optional<AppInit> init;
  GtkWidget* window = nullptr;
  Scene scene;
  std::unique_ptr<SideScreen> left, right;  // exhibit mode only
};

void draw_canvas(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data) {
  paint_canvas(cr, *static_cast<const Scene*>(data), width, height);
}

void on_startup(GApplication* application, gpointer data) {
  auto* startup = static_cast<Startup*>(data);
  if (!startup->init) return;
  AppInit init = std::move(*startup->init);
  startup->init.reset();
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(application));
  gtk_window_set_title(GTK_WINDOW(window), std::string(kMainTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, kMainHeight);
  // Of the window's content only the canvas exists yet: the sky with its waiting dot. Places,
  // voices and the pages around them are not part of this build.
  GtkWidget* canvas = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(canvas), draw_canvas, &startup->scene, nullptr);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), canvas);
  // The kiosk and the exhibit fill their screens; the user's own mode only when asked.
  const bool fullscreen = init.mode != kModeOwn || init.fullscreen;
  if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  startup->window = window;
  if (init.mode == kModeExhibit) {
    auto side_window = [&](std::string_view title) {
      GtkWidget* w = gtk_window_new();
      gtk_window_set_default_size(GTK_WINDOW(w), kSideWidth, kSideHeight);
      return std::make_unique<SideScreen>(GTK_WINDOW(w), std::string(title), fullscreen);
    };
    startup->left = side_window(kLeftTitle);
    startup->right = side_window(kRightTitle);
  }
}

void on_activate(GApplication* application, gpointer) {
  if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(application)))
    gtk_window_present(window);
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
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (!parsed) {
    fmt::print(stderr, "{}", format_cli_error(parsed.error()));
    return 1;
  }
  if (std::holds_alternative<HelpWanted>(*parsed)) {
    fmt::print("{}", usage_text());
    std::fflush(stdout);
    std::exit(0);
  }

  // Before any thread exists: the network start reads the variable later.
  SocketProbe probe = probe_daemon_socket(process_env, path_exists);
  if (probe.outcome == SocketProbe::Outcome::Found) {
    ::setenv("MIRVEL_PEMTO_SOCKET", probe.path.c_str(), 1);
  } else if (probe.outcome == SocketProbe::Outcome::NotFound) {
    fmt::print(stderr, "{}\n", kNoSocketWarning);
  }

  if (!gtk_init_check()) {
    fmt::print(stderr, "Error: cannot open a display\n");
    return 1;
  }
  adw_init();
  AdwApplication* application = adw_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_FORCE_DARK);
  install_style_sheet();

  Startup startup;
  startup.init = std::get<AppInit>(std::move(*parsed));
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &startup);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  // The toolkit sees none of our arguments and parses none of its own.
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  g_object_unref(application);
  return status;
}
