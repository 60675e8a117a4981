#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "commands/invoke.h"
#include "commands/login_item.h"
#include "engine/sidecar.h"
#include "shell/archiver_children.h"
#include "shell/context.h"
#include "shell/glib_runtime.h"
#include "shell/identity.h"
#include "shell/status_item.h"
#include "shell/window.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace shell {

namespace {

constexpr int kFatalExit = 101;
constexpr auto kChildStopLimit = std::chrono::seconds(10);

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // threads of page-started runs may still be working: end without running
  // static destructors under them
  ::_exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  const std::string line = message + "\n";
  (void)!::write(2, line.data(), line.size());
  end_process(kFatalExit);
}

struct App {
  bool minimized = false;
  AppOptions options;
  Context context;
  GlibRuntime runtime;
  GlibTray tray;
  std::unique_ptr<commands::LoginItem> login_item;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  GtkApplication* gtk = nullptr;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<StatusItem> item;

  void show_main_window() {
    if (window) window->show();
  }

  void on_menu_event(std::string_view id) {
    if (id == "open") show_main_window();
    else if (id == "quit") g_application_quit(G_APPLICATION(gtk));
  }

  // A page call: the arguments are read keeping their members' order, and
  // every answer goes back as JSON text or as the error's text.
  void invoke(const std::string& command, const std::string& args_json, Reply reply) {
    commands::Value args = commands::Value::object();
    if (auto parsed = zub::json::parse_limited_ordered(args_json, 128); parsed.ok()) args = std::move(*parsed);
    dispatcher->invoke_handler(command, args, [reply = std::move(reply)](zub::Result<commands::Value> r) {
      if (!r.ok()) return reply(false, r.error().message());
      auto text = zub::json::write(*r, zub::json::kCompact);
      if (!text.ok()) return reply(false, text.error().message());
      reply(true, std::move(*text));
    });
  }

  // The shell's setup: window "main" (hidden with --minimized, never shown
  // first), then the status-bar icon, whose failure is fatal.
  void setup() {
    WindowHooks hooks;
    hooks.hide_on_close = [this] { return dispatcher->relay_connected(); };
    hooks.invoke = [this](const std::string& c, const std::string& a, Reply r) { invoke(c, a, std::move(r)); };
    hooks.print_page_titles = options.print_page_titles;
    hooks.extra_script = options.extra_script;
    window = std::make_unique<MainWindow>(gtk, context, minimized, std::move(hooks));
    runtime.bind_events([this](std::string_view event, std::string_view payload) {
      if (window) window->emit(event, payload);
    });
    auto made = StatusItem::create(context.icon_rgba, {.activate = [this] { show_main_window(); },
                                                       .menu = [this](std::string_view id) { on_menu_event(id); }});
    if (!made.ok()) fatal("error while setting up ZUB Backup: " + made.error().message());
    item = std::move(*made);
    tray.bind([this](const std::string& text) {
      if (item) item->set_tooltip(text);
    });
  }

  // The exit hook: the relay session first; then every other thread is
  // parked, so a page-started run records nothing, and its archiver children
  // get SIGTERM (waited for at most 10 s, so `zub` deletes its lock); then the
  // process ends with 0.
  [[noreturn]] void on_exit() {
    if (window) {
      window->hide();
      gdk_display_flush(gdk_display_get_default());
    }
    dispatcher->on_exit();
    const std::string zub = engine::zub_path();  // before parking: it allocates
    // a watchdog: a stop that hangs still ends the process
    ::alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(kChildStopLimit).count()) + 5);
    std::fflush(nullptr);  // a parked thread may hold a stream's lock later
    park_other_threads();
    stop_archiver_children(zub, kChildStopLimit);
    ::_exit(0);
  }
};

}  // namespace

void run_app(const std::vector<std::string>& args, const AppOptions& options) {
  auto app = std::make_unique<App>();
  app->options = options;
  app->minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();

  // steps in the shell's order: the chooser (part of the bridge), the login
  // item, the shared state and the dispatcher, then the Context
  std::string program = engine::current_exe();
  if (program.empty()) program = std::string(kPackageName);
  app->login_item = std::make_unique<commands::LoginItem>(program);
  app->dispatcher = std::make_unique<commands::Dispatcher>(
      commands::Context{.runtime = app->runtime, .tray = app->tray, .login_item = *app->login_item});
  auto context = generate_context_on_own_thread();
  if (!context.ok()) fatal("ZUB Backup cannot start: " + context.error().message());
  app->context = std::move(*context);

  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal(std::string("error while building ZUB Backup: cannot open display: ") + (display ? display : ""));
  }
  // after GTK's start, which sets the class from the program name; the
  // window's WM_CLASS then names the program and the application id
  gdk_set_program_class(std::string(kIdentifier).c_str());
  app->gtk = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app->gtk, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     if (!a->window) a->setup();
                   }),
                   app.get());
  // a stop from the session (logout, kill) takes the same way out as "quit"
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer gtk) -> gboolean {
      g_application_quit(G_APPLICATION(gtk));
      return G_SOURCE_CONTINUE;
    }, app->gtk);
  char* argv0[] = {const_cast<char*>("zub-backup-app"), nullptr};
  g_application_run(G_APPLICATION(app->gtk), 1, argv0);
  app.release()->on_exit();
}

}  // namespace shell
