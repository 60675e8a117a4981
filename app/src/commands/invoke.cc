/*
 * Routes a page command by name to its handler. Each call decodes its arguments through Arguments
 * and fails before any work on the first bad key. Quick commands answer on the calling thread.
 * Slow ones run on the runtime's blocking pool and reply on the main thread. Page-started runs get
 * their own threads, which Impl keeps and joins when the dispatcher is destroyed, and changes in
 * the relay connection post tooltip updates to the main thread.
 */
#include "commands/invoke.h"

#include <fmt/format.h>

#include <map>
#include <thread>
#include <vector>

#include "commands/arguments.h"
#include "commands/plan_commands.h"
#include "commands/vault_commands.h"
#include "lib/events.h"
#include "lib/run_plan.h"
#include "lib/running.h"
#include "util/json_reader.h"
#include "vaultbridge/relay_state.h"

namespace commands {

namespace {

constexpr const char* kTooltipConnected = "ZUB Backup \xC2\xB7 AI connected";
constexpr const char* kTooltipIdle = "ZUB Backup";

// Sends the runs' "run-finished" through the runtime.
class RuntimeEvents : public lib::EventSink {
 public:
  explicit RuntimeEvents(TaskRuntime& runtime) : runtime_(runtime) {}
  void send(std::string_view event, std::string_view payload_json) override {
    // Run events arrive as JSON text; a payload that fails to parse is emitted as null rather than
    // dropped.
    auto v = zub::json::parse_limited_ordered(payload_json, 127);
    runtime_.emit(std::string(event), v.ok() ? std::move(v).value() : Value());
  }

 private:
  TaskRuntime& runtime_;
};

}  // namespace

struct Dispatcher::Impl {
  // Members are built in declaration order, so `context` is ready before `events` takes its
  // runtime and before `relay` stores this callback.
  explicit Impl(Context c)
      : context(c), events(c.runtime), relay([this](bool connected) {
          // posted under the relay lock: the icon follows the state's order
          Tray& tray = context.tray;
          context.runtime.run_on_main(
              [&tray, connected] { tray.set_tooltip(connected ? kTooltipConnected : kTooltipIdle); });
        }) {}

  // The run threads capture `this` and use `events` and `running`, so destruction waits for every
  // page-started run to end.
  ~Impl() {
    std::lock_guard lock(runs_mu);
    for (auto& t : runs) t.join();
  }

  Context context;
  RuntimeEvents events;
  lib::Running running;
  vaultbridge::RelayState relay;
  std::mutex runs_mu;
  std::vector<std::thread> runs;

  // Starts a page-started run's thread; false when it cannot start.
  bool start_run(const plans::Plan& plan) {
    try {
      std::lock_guard lock(runs_mu);
      // The thread copies the plan; finished threads stay in the list until the destructor joins
      // them.
      runs.emplace_back([this, plan] { lib::run_now_worker(events, running, plan); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // A task: `work` on the blocking pool, its answer on the main thread.
  void task(Reply reply, std::function<zub::Result<Value>()> work) {
    TaskRuntime& rt = context.runtime;
    rt.spawn_blocking([&rt, reply = std::move(reply), work = std::move(work)]() mutable {
      // Stays empty until one branch fills it, so an exception from `work` still produces an
      // answer.
      std::optional<zub::Result<Value>> result;
      try {
        result.emplace(work());
      } catch (const std::exception& e) {
        result.emplace(zub::Error::other(fmt::format("the command stopped unexpectedly: {}", e.what())));
      } catch (...) {
        result.emplace(zub::Error::other("the command stopped unexpectedly"));
      }
      auto shared = std::make_shared<zub::Result<Value>>(std::move(*result));
      // The result crosses threads through a shared pointer captured by the main-thread closure,
      // which calls `reply` there.
      rt.run_on_main([reply = std::move(reply), shared] { reply(std::move(*shared)); });
    });
  }
};

Dispatcher::Dispatcher(Context context) : impl_(std::make_unique<Impl>(context)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::relay_connected() const { return impl_->relay.connected(); }

void Dispatcher::on_exit() { impl_->relay.shut_down(); }

// PlanCommands and VaultCommands are built fresh on each call around the shared Impl state; tasks
// capture `vault` by copy, so it lasts after this call returns.
void Dispatcher::invoke_handler(std::string_view command, const Value& args, Reply reply) {
  Impl& d = *impl_;
  const Arguments a(command, args);
  PlanCommands plans{d.running, d.context.login_item, [&d](const plans::Plan& p) { return d.start_run(p); }};
  VaultCommands vault{d.relay};

  // An inline command answers here; a failed argument rejects before any work.
  auto inline_answer = [&](zub::Result<Value> r) { reply(std::move(r)); };
// On a failed read the macro replies with the error and returns, so keys are checked in the order
// listed; for example, run_now with no id replies "invalid args `id` for command `run_now`:
// command run_now missing required key id".
#define ZUB_ARG(var, expr)           \
  auto var##_r = (expr);             \
  if (!var##_r.ok()) {               \
    reply(std::move(var##_r).take_error()); \
    return;                          \
  }                                  \
  auto var = std::move(var##_r).value()

  if (command == "get_state") return inline_answer(plans.get_state());
  if (command == "update_plan") {
    ZUB_ARG(plan, a.plan("plan"));
    return inline_answer(plans.update_plan(plan));
  }
  if (command == "delete_plan") {
    ZUB_ARG(id, a.text("id"));
    return inline_answer(plans.delete_plan(id));
  }
  if (command == "run_now") {
    ZUB_ARG(id, a.text("id"));
    return inline_answer(plans.run_now(id));
  }
  if (command == "history") {
    ZUB_ARG(id, a.text("id"));
    return inline_answer(plans.history(id));
  }
  if (command == "autostart_get") return inline_answer(plans.autostart_get());
  if (command == "autostart_set") {
    ZUB_ARG(on, a.boolean("on"));
    return inline_answer(plans.autostart_set(on));
  }
  if (command == "relay_state") return inline_answer(d.relay.info().to_json());

  if (command == "create_plan") {
    ZUB_ARG(input, a.new_plan("input"));
    // The decoded plan input moves into the task, whose work runs on the blocking pool.
    return d.task(std::move(reply), [input = std::move(input)] { return create_plan_value(input); });
  }
  if (command == "snapshots") {
    ZUB_ARG(id, a.text("id"));
    return d.task(std::move(reply), [id] { return snapshots_value(id); });
  }
  if (command == "restore") {
    ZUB_ARG(id, a.text("id"));
    ZUB_ARG(snapshot, a.text("snapshot"));
    ZUB_ARG(dest, a.text("dest"));
    return d.task(std::move(reply), [id, snapshot, dest] { return restore_value(id, snapshot, dest); });
  }
  if (command == "vault_status") return d.task(std::move(reply), [vault] { return vault.status(); });
  if (command == "vault_create") {
    ZUB_ARG(password, a.secret("password"));
    ZUB_ARG(confirm, a.secret("confirm"));
    // Each secret moves into a shared pointer, so copies of the closure share one Secret instead
    // of duplicating its text.
    auto p = std::make_shared<zub::keychain::Secret>(std::move(password));
    auto c = std::make_shared<zub::keychain::Secret>(std::move(confirm));
    return d.task(std::move(reply), [vault, p, c] { return vault.create(p->view(), c->view()); });
  }
  if (command == "vault_unlock") {
    ZUB_ARG(password, a.secret("password"));
    auto p = std::make_shared<zub::keychain::Secret>(std::move(password));
    return d.task(std::move(reply), [vault, p] { return vault.unlock(p->view()); });
  }
  if (command == "vault_lock") return d.task(std::move(reply), [vault] { return vault.lock(); });
  if (command == "vault_import") {
    ZUB_ARG(path, a.text("path"));
    return d.task(std::move(reply), [vault, path] { return vault.import_file(path); });
  }
  if (command == "codex_status") return d.task(std::move(reply), [vault] { return vault.simple("codex-status"); });
  if (command == "codex_connect") return d.task(std::move(reply), [vault] { return vault.simple("codex-connect"); });
  if (command == "files_summary") return d.task(std::move(reply), [vault] { return vault.simple("files"); });
  if (command == "files_open") {
    TaskRuntime& rt = d.context.runtime;
    // files_open also gets the runtime, by reference, for use from the blocking pool.
    return d.task(std::move(reply), [vault, &rt] { return vault.files_open(rt); });
  }
  if (command == "relay_health") {
    // `origin` is optional: a missing or null key passes an empty optional to the vault.
    ZUB_ARG(origin, a.optional_text("origin"));
    return d.task(std::move(reply), [vault, origin] { return vault.health(origin); });
  }
  if (command == "relay_start") {
    ZUB_ARG(origin, a.optional_text("origin"));
    return d.task(std::move(reply), [vault, origin] { return vault.start(origin); });
  }
  if (command == "relay_code") return d.task(std::move(reply), [vault] { return vault.code(); });
  if (command == "relay_stop") return d.task(std::move(reply), [vault] { return vault.stop(); });
#undef ZUB_ARG
  // Reached by any name not matched above; the reply is a not-found error that names the command.
  reply(zub::Error::not_found(fmt::format("unknown command {}", command)));
}

}  // namespace commands
