#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/icon/image.hpp"

namespace shell::icon::detail {
// An RGBA copy of a pixbuf (one without alpha gets an opaque one).
Image image_from_pixbuf(GdkPixbuf* pixbuf);
// A pixbuf holding a copy of the image's pixels.
GdkPixbuf* pixbuf_from_image(const Image& image);
}  // namespace shell::icon::detail
