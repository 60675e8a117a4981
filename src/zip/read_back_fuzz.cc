// libFuzzer target for the ZIP read-back: arbitrary bytes as a ZIP file must
// give entries or an error, never a crash or an allocation beyond the file.
// Built with ZUB_FUZZ; its corpus is testdata/read_back/.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "zip/read_back.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  zub::platform::File file(fd);
  if (!file.write_all({data, size}).ok()) return 0;
  (void)zip::read_entries(file);
  return 0;
}
