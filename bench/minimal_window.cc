// The reference for the start-up benchmark: the least a libadwaita program can show, one
// application window of the program's size whose content is a drawing area filled with the
// canvas's colour.
#include <adwaita.h>

namespace {

void draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer) {
  cairo_set_source_rgb(cr, 30 / 255.0, 30 / 255.0, 35 / 255.0);
  cairo_paint(cr);
}

void on_activate(GApplication* app, gpointer) {
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(window), "reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, nullptr, nullptr);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), area);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main() {
  AdwApplication* app = adw_application_new("org.mirvel.Reference", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  return g_application_run(G_APPLICATION(app), 0, nullptr);
}
