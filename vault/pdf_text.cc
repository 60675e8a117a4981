/*
 * Runs the separate PDF text program as a child process and returns its output as bounded UTF-8.
 * pdf_text_program locates that program beside the running executable through /proc/self/exe. Any
 * failure of the child, whether a run error, a timeout or a non-zero exit, comes back as an empty
 * string.
 */
#include "vault/pdf_text.h"

#include <unistd.h>

#include "util/process/child.h"
#include "util/text.h"
#include "vault/text_clean.h"

namespace zub::vault::files {

std::string pdf_text_program() {
  char self[4096];
  // readlink adds no terminator, so the returned length n is used; on failure only the bare
  // program name is returned.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zub-vault-pdf-text";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/') + 1) + "zub-vault-pdf-text";
}

std::string pdf_text(const std::string& path, const std::string& program, std::chrono::milliseconds deadline) {
  auto out = process::run({.program = program, .args = {path, std::to_string(deadline.count())}},
                          {.timeout = deadline + std::chrono::seconds(1),
                           .grace = std::chrono::milliseconds(200),
                           .max_output_bytes = MAX_TEXT});
  if (!out.ok() || out->timed_out || out->exit_code != 0) return {};
  std::string text = is_utf8(out->out) ? std::move(out->out) : utf8_lossy(out->out);
  return std::string(utf8_prefix_bytes(text, MAX_TEXT));
}

}  // namespace zub::vault::files
