// Build tool: renders an SVG image as a square PNG of the given size, for the
// launcher's icon theme.
//
//   larkspire_render_icon SOURCE.svg SIZE OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: larkspire_render_icon SOURCE.svg SIZE OUTPUT.png\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    if (size < 1 || size > 4096) {
        std::fprintf(stderr, "larkspire_render_icon: bad size %s\n", argv[2]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, TRUE, &error);
    if (!image) {
        std::fprintf(stderr, "larkspire_render_icon: %s: %s\n", argv[1],
                     error ? error->message : "cannot be read");
        return 1;
    }
    // Through a temporary file, so that a failed run leaves no half image.
    const std::string temporary = std::string(argv[3]) + ".tmp";
    const bool saved = gdk_pixbuf_save(image, temporary.c_str(), "png", &error, nullptr);
    g_object_unref(image);
    if (!saved || std::rename(temporary.c_str(), argv[3]) != 0) {
        std::fprintf(stderr, "larkspire_render_icon: %s: %s\n", argv[3],
                     error ? error->message : "cannot be written");
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
