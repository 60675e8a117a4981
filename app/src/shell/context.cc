/*
 * Builds the Context value. generate_context first checks that the start page is embedded, then
 * decodes the embedded 32 x 32 PNG icon into a tightly packed RGBA byte vector through a GdkPixbuf
 * loader. generate_context_on_own_thread runs the same work on a new pthread with a larger stack
 * and joins it. It turns both a failure to create the thread and any std::exception thrown by the
 * work into an error result.
 */
#include "shell/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cstring>
#include <optional>
#include <span>

#include "embed/embedded.h"

namespace shell {

// The bytes of icons/32x32.png, generated at configure time.
std::span<const std::uint8_t> icon_png();

namespace {

// 8 MiB (8 x 1024 x 1024 bytes) for the worker's stack.
constexpr std::size_t kContextStackBytes = 8'388'608;

zub::Result<std::vector<std::uint8_t>> decode_icon(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return zub::Error::unsupported("the PNG image loader is not available");
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string m = std::string("the window icon does not decode: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    g_object_unref(loader);
    return zub::Error::invalid_data(m);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  // Adding alpha gives a new pixbuf with 4 bytes per pixel whether the PNG had an alpha channel or
  // not; the decoded pixbuf belongs to the loader, so only the loader is unreffed.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba || gdk_pixbuf_get_width(rgba) != kIconSize || gdk_pixbuf_get_height(rgba) != kIconSize ||
      gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba) g_object_unref(rgba);
    return zub::Error::invalid_data("the window icon is not a 32 x 32 image");
  }
  std::vector<std::uint8_t> out(kIconSize * kIconSize * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  // Copies 128 bytes per row (32 pixels x 4) because the rowstride may include padding; row y
  // lands at offset y x 128, so the result is exactly 4,096 bytes.
  for (int y = 0; y < kIconSize; ++y) std::memcpy(&out[y * kIconSize * 4], px + y * stride, kIconSize * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace

// The start-page check runs first, so a missing index.html is reported even when the icon would
// decode.
zub::Result<Context> generate_context() {
  if (!embed::find("/index.html")) return zub::Error::not_found("the page's start file index.html is not embedded");
  Context c;
  c.icon_rgba = ZUB_TRY(decode_icon(icon_png()));
  return c;
}

zub::Result<Context> generate_context_on_own_thread() {
  // Lives on the caller's stack, which stays valid for the worker because the caller joins before
  // returning.
  struct Job {
    std::optional<zub::Result<Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = generate_context();
        } catch (const std::exception& e) {
          j->result = zub::Error::other(std::string("building the application's context failed: ") + e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return zub::Error::from_errno(rc).context("starting the context thread");
  // After the join the worker has finished, and both of its branches assign `result`, so the
  // dereference below finds a value.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace shell
