// Build-time tool: writes the program's hicolor icons as PNG files.
// Usage: quillmere-draw-icons <output dir> <icon name>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "core/appIcon.h"
#include "gtk/glibPtr.h"

namespace fs = std::filesystem;
using quillmere::gtk::GErrorPtr;
using quillmere::gtk::GObjectPtr;

namespace {

bool writePng(const fs::path& path, int size) {
  const auto rgba = quillmere::drawAppIcon(size);
  // The pixbuf borrows the pixels without copying or freeing them, so `rgba` is declared first and
  // outlives it. Rows are tightly packed RGBA: 64 bytes each at size 16.
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr));
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr);
  // Takes ownership of whatever the save call reported; it stays null on success.
  GErrorPtr error(raw);
  if (!saved) std::cerr << "quillmere-draw-icons: " << path << ": " << (error ? error->message : "save failed") << "\n";
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <output dir> <icon name>\n";
    return 2;
  }
  const fs::path out = argv[1];
  const std::string name = argv[2];
  struct Size {
    const char* dir;
    int pixels;
  };
  // "@2" is the double-scale variant, so 128x128@2 holds 256 pixels a side, as many as 256x256.
  for (Size s : {Size{"16x16", 16}, Size{"32x32", 32}, Size{"48x48", 48}, Size{"128x128", 128},
                 Size{"128x128@2", 256}, Size{"256x256", 256}}) {
    const fs::path dir = out / "hicolor" / s.dir / "apps";
    fs::create_directories(dir);
    // The first failure stops the run with status 1; sizes already written stay on disk.
    if (!writePng(dir / (name + ".png"), s.pixels)) return 1;
  }
  return 0;
}
