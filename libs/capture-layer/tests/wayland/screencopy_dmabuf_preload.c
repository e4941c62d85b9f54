// Test-only LD_PRELOAD for xdg-desktop-portal-wlr 0.7 on a compositor without a GPU.
//
// That portal refuses to start a screen cast unless wlr-screencopy announces a linux-dmabuf
// format beside the shared-memory one, which a software-rendered compositor never does (later
// versions of the portal dropped the check). This wraps the listener of every
// zwlr_screencopy_frame_v1 and, after each shared-memory `buffer` event, also delivers a
// `linux_dmabuf` event of the same format and size. The portal then finds no dmabuf modifiers
// and uses shared memory, as it would have with the check gone.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct wl_proxy;

extern const char* wl_proxy_get_class(struct wl_proxy* proxy);
extern const void* wl_proxy_get_listener(struct wl_proxy* proxy);

typedef void (*frame_buffer_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                                uint32_t height, uint32_t stride);
typedef void (*frame_dmabuf_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                                uint32_t height);

// zwlr_screencopy_frame_v1's events in protocol order (version 3).
struct frame_listener {
  frame_buffer_fn buffer;
  void (*flags)(void*, struct wl_proxy*, uint32_t);
  void (*ready)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, struct wl_proxy*);
  void (*damage)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  frame_dmabuf_fn linux_dmabuf;
  void (*buffer_done)(void*, struct wl_proxy*);
};

// One wrapped listener per original listener (the portal uses a single static one).
struct wrapped {
  const struct frame_listener* original;
  struct frame_listener listener;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct wrapped wrappers[8];
static int wrapper_count;

// wl_shm formats equal DRM fourcc codes except ARGB8888 (0) and XRGB8888 (1).
static uint32_t drm_format(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // AR24
  if (shm_format == 1) return 0x34325258;  // XR24
  return shm_format;
}

static const struct frame_listener* original_of(const void* wrapped) {
  const struct frame_listener* found = NULL;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < wrapper_count; ++i)
    if ((const void*)&wrappers[i].listener == wrapped) found = wrappers[i].original;
  pthread_mutex_unlock(&lock);
  return found;
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride) {
  const struct frame_listener* original = original_of(wl_proxy_get_listener(frame));
  if (original == NULL) return;
  if (original->buffer) original->buffer(data, frame, format, width, height, stride);
  if (original->linux_dmabuf) original->linux_dmabuf(data, frame, drm_format(format), width, height);
}

typedef int (*add_listener_fn)(struct wl_proxy*, void (**)(void), void*);

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static add_listener_fn real;
  if (real == NULL) real = (add_listener_fn)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  const char* cls = wl_proxy_get_class(proxy);
  if (cls == NULL || strcmp(cls, "zwlr_screencopy_frame_v1") != 0) return real(proxy, implementation, data);

  const struct frame_listener* original = (const struct frame_listener*)implementation;
  pthread_mutex_lock(&lock);
  struct wrapped* w = NULL;
  for (int i = 0; i < wrapper_count; ++i)
    if (wrappers[i].original == original) w = &wrappers[i];
  if (w == NULL && wrapper_count < (int)(sizeof wrappers / sizeof wrappers[0])) {
    w = &wrappers[wrapper_count++];
    w->original = original;
    w->listener = *original;
    w->listener.buffer = on_buffer;
  }
  pthread_mutex_unlock(&lock);
  if (w == NULL) return real(proxy, implementation, data);
  return real(proxy, (void (**)(void)) & w->listener, data);
}
