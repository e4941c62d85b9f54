// Writes the product mark as the hicolor theme's PNG files, one per size:
//   velto-icon-files DIR SIZE...  ->  DIR/SIZExSIZE/apps/velto.png
// A build step of the install: the menu's icons are the window icon's drawing at those sizes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/icon/image.hpp"
#include "shell/icon/png.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "%s: %s is not an icon size\n", argv[0], argv[i]);
      return 2;
    }
    const std::string side = std::to_string(size);
    const auto file = dir / (side + "x" + side) / "apps" / "velto.png";
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto st = shell::icon::write_png(shell::icon::product_mark(static_cast<std::uint32_t>(size)), file);
        !st) {
      std::fprintf(stderr, "%s: %s\n", argv[0], st.error().chain().c_str());
      return 1;
    }
  }
  return 0;
}
