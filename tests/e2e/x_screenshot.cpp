// Saves the whole screen of $DISPLAY as a PNG and prints how many distinct colours a grid of
// samples holds ("colours=<n>"), so a test can tell a drawn window from a blank screen.
#include <gtk/gtk.h>

#include <cstdio>
#include <set>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sivo_x_screenshot <out.png>\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 1;
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!shot) return 1;
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error ? error->message : "cannot save");
    return 1;
  }
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  std::set<unsigned> colours;
  for (int y = 0; y < height; y += 7)
    for (int x = 0; x < width; x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(static_cast<unsigned>(p[0]) << 16 | static_cast<unsigned>(p[1]) << 8 | p[2]);
    }
  std::printf("colours=%zu\n", colours.size());
  g_object_unref(shot);
  return 0;
}
