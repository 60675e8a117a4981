// `zub backup copy`: a repository copy, then a check that the copy opens on
// its own with the command's secret, then (with --mirror) the removal of
// what the source no longer has.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/open_repo.h"
#include "backup/output.h"
#include "backup/replicate/copy.h"
#include "backup/repo/check.h"
#include "backup/storage/location.h"

namespace backup {

namespace {

using Clock = std::chrono::steady_clock;

// The secret, read once when the copy asks for it, and the check of the
// target with that same secret.
class CommandChecks final : public repo::replicate::Checks {
 public:
  CommandChecks(const Invocation& inv, Clock::time_point started) : inv_(inv), started_(started) {}

  zub::Result<const crypto::Unlock*> unlock() override {
    if (unlock_) return &*unlock_;
    if (inv_.options.recovery) {
      const auto text = ZUB_TRY(current_secret(inv_.lines, "Recovery key: ", "ZUB_RECOVERY_KEY"));
      key_.emplace(ZUB_TRY(parse_recovery_key(text)));
      unlock_.emplace(crypto::Unlock::with_recovery(*key_));
    } else {
      password_ = ZUB_TRY(current_secret(inv_.lines, "Repository password: ", "ZUB_PASSWORD"));
      unlock_.emplace(crypto::Unlock::with_password(password_.bytes()));
    }
    return &*unlock_;
  }

  zub::Result<bool> check_target(const repo::replicate::CopyReport& so_far) override {
    so_far.print();
    const std::chrono::duration<double> took = Clock::now() - started_;
    write_out(fmt::format("in {:.1f}s; checking that the copy opens on its own\n", took.count()));
    const crypto::Unlock* unlock = ZUB_TRY(this->unlock());
    auto storage = ZUB_TRY(storage::open_storage(inv_.args[1]));
    auto replica = ZUB_TRY(repo::Repo::open_on(std::move(storage), *unlock));
    const auto report = ZUB_TRY(repo::check(replica, false));
    std::string text = fmt::format("the copy opens with the same credentials and lists {} snapshot(s)\n",
                                   report.snapshots);
    for (const auto& p : report.problems) text += fmt::format("problem: {}\n", p);
    write_out(text);
    has_problems_ = !report.problems.empty();
    return !has_problems_;
  }

  bool has_problems() const { return has_problems_; }

 private:
  const Invocation& inv_;
  Clock::time_point started_;
  prompt::SecretText password_;
  std::optional<crypto::RecoveryKey> key_;
  std::optional<crypto::Unlock> unlock_;
  bool has_problems_ = false;
};

}  // namespace

zub::Result<int> copy_command(const Invocation& inv) {
  auto source = ZUB_TRY(storage::open_storage(inv.args[0]));
  auto target = ZUB_TRY(storage::open_storage(inv.args[1]));
  const bool dry_run = inv.options.dry_run;
  CommandChecks checks(inv, Clock::now());
  const auto report = ZUB_TRY(repo::replicate::copy(*source, *target, inv.options.mirror, dry_run, checks));
  if (!report.failures.empty()) {
    report.print();
    write_err("the copy was stopped before anything that depends on those objects was copied\n");
    return 1;
  }
  if (dry_run) {
    report.print();
    write_out("dry run: nothing was changed\n");
    return 0;
  }
  // the main lines and the check's went out before the mirror ran
  if (checks.has_problems()) return 1;
  report.print_mirror();
  return 0;
}

}  // namespace backup
