#include "shell/glib_runtime.h"

#include <glib.h>

#include "util/json_writer.h"

namespace shell {

namespace {

using Work = std::function<void()>;

// Work items cross threads as heap objects; a fault in one is contained here
// so it cannot take down the pool or the main loop.
void run_contained(Work* w) {
  try {
    (*w)();
  } catch (...) {
    g_printerr("zub-backup-app: a background task failed unexpectedly\n");
  }
  delete w;
}

}  // namespace

GlibRuntime::GlibRuntime(int max_threads)
    : pool_(static_cast<void*>(g_thread_pool_new(
          [](gpointer item, gpointer) { run_contained(static_cast<Work*>(item)); }, nullptr, max_threads, FALSE,
          nullptr))) {}

GlibRuntime::~GlibRuntime() { g_thread_pool_free(static_cast<GThreadPool*>(pool_), FALSE, TRUE); }

void GlibRuntime::spawn_blocking(std::function<void()> work) {
  g_thread_pool_push(static_cast<GThreadPool*>(pool_), new Work(std::move(work)), nullptr);
}

void GlibRuntime::run_on_main(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_contained(static_cast<Work*>(data));
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), nullptr);
}

void GlibRuntime::emit(const std::string& event, const commands::Value& payload) {
  auto text = zub::json::write(payload, zub::json::kCompact);
  if (!text.ok()) return;
  run_on_main([this, event, json = std::move(*text)] {
    if (sink_) sink_(event, json);
  });
}

}  // namespace shell
