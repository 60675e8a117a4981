#include "vault/vault_cli.h"

#include <fcntl.h>

#include "util/platform.h"
#include "vault/cli_args.h"
#include "vault/cli_commands.h"
#include "vault/control.h"
#include "vault/control_args.h"

namespace zub::vault::vault_cli {
namespace {

// Without this a file opened later would become fd 1 and receive output
// meant for a stream the parent never gave us.
void fill_missing_streams() {
  platform::Platform& p = platform::current();
  for (int fd = 0; fd <= 2; ++fd) {
    if (p.fstat(fd).ok()) continue;
    // the lowest free number: fd itself, as the ones below it are open
    auto opened = p.open("/dev/null", O_RDWR);
    if (opened.ok() && *opened != fd) (void)p.close(*opened);
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  fill_missing_streams();
  if (control::is_control_word(cli::command_word(argv))) return control::control(argv);
  return cli::run_main(argv);
}

}  // namespace zub::vault::vault_cli
