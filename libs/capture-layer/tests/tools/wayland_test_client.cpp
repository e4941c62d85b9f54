// velto-wayland-test-client: a Wayland client for tests. It covers one output with a fullscreen
// window whose picture the tests know, redrawn at every frame the compositor asks for:
//
//   velto-wayland-test-client OUTPUT RRGGBB
//
// The picture: the colour RRGGBB everywhere; in the top half a white bar 64 pixels wide that moves
// 16 pixels to the right per frame; along the top-left edge the frame counter, 16 squares of 16x16
// pixels, least significant bit first, white for 1 and black for 0 (as velto-x-test-client draws
// it). It prints "ready WxH" once its first frame is on the output, and runs until it is killed.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "xdg-shell-client-protocol.h"

namespace {

struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  bool busy = false;
};

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_output* output = nullptr;
  std::string wanted;
  std::uint32_t colour = 0;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0, height = 0;
  Buffer buffers[2];
  std::uint32_t frame = 0;
  bool configured = false;
  bool announced = false;
  std::map<wl_output*, std::pair<int, int>> modes;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "velto-wayland-test-client: %s\n", what);
  std::exit(1);
}

void on_output_name(void* data, wl_output* output, const char* name) {
  auto* c = static_cast<Client*>(data);
  if (c->output == nullptr && c->wanted == name) {
    c->output = output;
  } else if (c->output != output) {
    wl_output_release(output);
  }
}
void output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                     int32_t) {}
// Sizes of every output, so a first configure without a size still gets the output's.
void output_mode(void* data, wl_output* output, uint32_t flags, int32_t width, int32_t height, int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) static_cast<Client*>(data)->modes[output] = {width, height};
}
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, int32_t) {}
void output_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutput = {output_geometry, output_mode,    output_done,
                                    output_scale,    on_output_name, output_description};

void wm_ping(void*, xdg_wm_base* base, uint32_t serial) {
  xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener kWmBase = {wm_ping};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c->wm_base, &kWmBase, c);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 4) {
    auto* output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
    wl_output_add_listener(output, &kOutput, c);
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void buffer_release(void* data, wl_buffer*) {
  static_cast<Buffer*>(data)->busy = false;
}
const wl_buffer_listener kBuffer = {buffer_release};

void make_buffers(Client& c) {
  const int stride = c.width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * c.height;
  const int fd = memfd_create("velto-wayland-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size * 2)) != 0) die("memfd");
  void* map = mmap(nullptr, size * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) die("mmap");
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(size * 2));
  for (int i = 0; i < 2; ++i) {
    auto& b = c.buffers[i];
    b.buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(size * i), c.width, c.height, stride,
                                         WL_SHM_FORMAT_XRGB8888);
    b.pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(map) + size * i);
    wl_buffer_add_listener(b.buffer, &kBuffer, &b);
  }
  wl_shm_pool_destroy(pool);
  close(fd);
}

void draw(Client& c, std::uint32_t* px) {
  const int w = c.width, h = c.height;
  for (int i = 0; i < w * h; ++i)
    px[i] = c.colour;
  const int bar = static_cast<int>((c.frame * 16) % static_cast<std::uint32_t>(w));
  for (int y = 32; y < h / 2; ++y)
    for (int x = bar; x < bar + 64 && x < w; ++x)
      px[y * w + x] = 0xffffff;
  for (int bit = 0; bit < 16; ++bit) {
    const std::uint32_t v = ((c.frame >> bit) & 1) != 0 ? 0xffffff : 0x000000;
    for (int y = 0; y < 16 && y < h; ++y)
      for (int x = bit * 16; x < bit * 16 + 16 && x < w; ++x)
        px[y * w + x] = v;
  }
}

void redraw(Client& c);

void frame_done(void* data, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  redraw(*static_cast<Client*>(data));
}
const wl_callback_listener kFrame = {frame_done};

void redraw(Client& c) {
  Buffer* b = !c.buffers[0].busy ? &c.buffers[0] : (!c.buffers[1].busy ? &c.buffers[1] : nullptr);
  wl_callback* callback = wl_surface_frame(c.surface);
  wl_callback_add_listener(callback, &kFrame, &c);
  if (b != nullptr) {
    draw(c, b->pixels);
    ++c.frame;
    b->busy = true;
    wl_surface_attach(c.surface, b->buffer, 0, 0);
    wl_surface_damage(c.surface, 0, 0, c.width, c.height);
  }
  wl_surface_commit(c.surface);
}

void xsurface_configure(void* data, xdg_surface* xsurface, uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(xsurface, serial);
  if (c->configured || c->width <= 0 || c->height <= 0) return;
  c->configured = true;
  make_buffers(*c);
  redraw(*c);
}
const xdg_surface_listener kXSurface = {xsurface_configure};

void toplevel_configure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto* c = static_cast<Client*>(data);
  if (c->configured) return;
  if (width > 0 && height > 0) {
    c->width = width;
    c->height = height;
  } else if (auto it = c->modes.find(c->output); it != c->modes.end()) {
    c->width = it->second.first;
    c->height = it->second.second;
  }
}
void toplevel_close(void*, xdg_toplevel*) {
  std::exit(0);
}
const xdg_toplevel_listener kToplevel = {toplevel_configure, toplevel_close};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: velto-wayland-test-client OUTPUT RRGGBB");
  Client c;
  c.wanted = argv[1];
  c.colour = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) die("cannot connect to the Wayland display");
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistry, &c);
  wl_display_roundtrip(c.display);
  wl_display_roundtrip(c.display);
  if (c.compositor == nullptr || c.shm == nullptr || c.wm_base == nullptr) die("missing globals");
  if (c.output == nullptr) die("no such output");

  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xsurface, &kXSurface, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevel, &c);
  xdg_toplevel_set_app_id(c.toplevel, "velto-wayland-test-client");
  xdg_toplevel_set_title(c.toplevel, c.wanted.c_str());
  xdg_toplevel_set_fullscreen(c.toplevel, c.output);
  wl_surface_commit(c.surface);

  while (wl_display_dispatch(c.display) >= 0) {
    if (c.configured && !c.announced && c.frame >= 2) {
      c.announced = true;
      std::printf("ready %dx%d\n", c.width, c.height);
      std::fflush(stdout);
    }
  }
  return 0;
}
