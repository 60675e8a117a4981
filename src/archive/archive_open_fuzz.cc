// libFuzzer target for opening an archive: any bytes as an archive file go
// through the header, footer and segment-chain reading and the recovery search,
// and whatever opens is listed and selected; errors, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("archive-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  zub::platform::File file(fd);
  if (!file.write_all({data, size}).ok()) return 0;
  auto archive = pack::Archive::open("/proc/self/fd/" + std::to_string(fd), false);
  if (!archive.ok()) return 0;
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  const std::size_t count = archive->index().snapshots.size();
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{count}}) {
    (void)archive->list_to(sink, n);
    (void)archive->select(n, {});
  }
  return 0;
}
