// Test tool: saves the whole X screen of $DISPLAY as a PNG file.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: x_snapshot <out.png> (with a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", nullptr, nullptr)) {
    std::fprintf(stderr, "x_snapshot: cannot save %s\n", argv[1]);
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
