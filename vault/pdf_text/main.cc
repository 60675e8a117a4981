// zub-vault-pdf-text <path> <deadline in ms>: the text of a PDF file on
// standard output, for pdf_text of the vault helper. Exit 0 with nothing for
// an encrypted file; any other failure exits non-zero. It limits its own
// memory and CPU time first, since the PDF library reads outside input.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "vault/pdf_text.h"
#include "vault/text_clean.h"

namespace {

constexpr rlim_t kMaxMemory = rlim_t{1} << 30;

void quiet(const std::string&, void*) {}

bool write_all(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zub::vault::files;
  if (argc != 3) return 2;
  char* end = nullptr;
  const long long deadline_ms = std::strtoll(argv[2], &end, 10);
  if (!end || *end || deadline_ms <= 0) return 2;
  const rlimit memory{kMaxMemory, kMaxMemory};
  const rlim_t cpu_seconds = static_cast<rlim_t>(deadline_ms / 1000 + 2);
  const rlimit cpu{cpu_seconds, cpu_seconds};
  if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) return 3;
  poppler::set_debug_error_function(quiet, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
  if (!doc) return 1;
  if (doc->is_encrypted() || doc->is_locked()) return 0;
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages && static_cast<std::size_t>(i) < MAX_PAGES; ++i) {
    if (std::chrono::steady_clock::now() >= deadline || text.size() >= MAX_TEXT) break;
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string piece;
    if (page) {
      const poppler::byte_array bytes = page->text().to_utf8();
      piece = clean_text(std::string_view(bytes.data(), bytes.size()), MAX_TEXT);
    }
    if (i > 0) text += '\n';
    text += piece;
  }
  return write_all(utf8_prefix_bytes(text, MAX_TEXT)) ? 0 : 1;
}
