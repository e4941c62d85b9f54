#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include <fmt/format.h>

#include "icon/pixbuf.hpp"
#include "shell/icon/png.hpp"

namespace shell::icon {

velto_base::Status write_png(const Image& image, const std::filesystem::path& path) {
  if (!image.complete() || image.width == 0 || image.height == 0) {
    return velto_base::fail(fmt::format("write {}: the image buffer does not match {}x{}", path.string(),
                                        image.width, image.height));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  const gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    auto e = velto_base::fail(
        fmt::format("write {}: {}", path.string(), error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return e;
  }
  return {};
}

velto_base::Result<Image> read_png(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    auto e =
        velto_base::fail(fmt::format("read {}: {}", path.string(), error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return e;
  }
  Image img = detail::image_from_pixbuf(loaded);
  g_object_unref(loaded);
  return img;
}

namespace detail {
Image image_from_pixbuf(GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Image img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::memcpy(&img.rgba[static_cast<std::size_t>(y) * img.width * 4],
                pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(img.width) * 4);
  }
  g_object_unref(rgba);
  return img;
}

GdkPixbuf* pixbuf_from_image(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}
}  // namespace detail

}  // namespace shell::icon
