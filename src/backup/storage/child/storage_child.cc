// A small program the storage tests run under strace and prlimit: one write to
// a local folder storage, its error on standard error and exit status 1.
//   storage_child put|put-new ROOT NAME SIZE
#include <signal.h>

#include <cstdio>
#include <string>

#include "backup/storage/local_storage.h"
#include "util/text.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: storage_child put|put-new ROOT NAME SIZE\n");
    return 2;
  }
  // a file size limit must give EFBIG, not end the process
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string op = argv[1];
  const auto size = zub::parse_u64(argv[4]);
  if (!size) return 2;
  zub::Bytes data(*size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  backup::storage::LocalStorage storage(argv[2]);
  const auto r = op == "put" ? storage.put(argv[3], data) : storage.put_new(argv[3], data);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  return 0;
}
