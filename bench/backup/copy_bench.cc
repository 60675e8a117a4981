// Repository copy against rclone on the same radosgw, in the same run:
//   copy_bench SOURCE_DIR [DATA_MB]
// A repository is made from the first DATA_MB (1024) MiB of files under
// SOURCE_DIR (e.g. /usr/lib); radosgw is started with a memstore large enough
// for three copies. Then, each against `rclone copy --transfers 4` of the
// same folder between the same places:
//   1. local folder to S3 (T = 4; zub also hashes every object and checks
//      that the copy opens)
//   2. the same again with nothing new (rclone's no-op run)
//   3. S3 back to a local folder
// Wall times and the ratio zub / rclone are printed, for the whole command and
// for its copy alone (its "in {}s" line, before the check of the replica). Needs radosgw and rclone
// (scripts/packages/backup-copy.txt).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace {

// stopped and removed at every exit, failures included
std::string g_source_dir, g_dir;

void stop_everything() {
  if (g_dir.empty()) return;
  (void)std::system(fmt::format("{}/scripts/radosgw stop {}/rgw >/dev/null 2>&1", g_source_dir, g_dir).c_str());
  (void)std::system(fmt::format("rm -rf '{}'", g_dir).c_str());
}

double seconds_since(const timespec& start) {
  const timespec now = zub::platform::current().monotonic();
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

double timed(const std::string& cmd) {
  const timespec start = zub::platform::current().monotonic();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: copy_bench SOURCE_DIR [DATA_MB]\n");
    return 2;
  }
  auto& os = zub::platform::current();
  const std::string from = argv[1];
  const std::uint64_t mb = argc > 2 ? zub::parse_u64(argv[2]).value_or(1024) : 1024;
  const std::string dir = os.make_temp_dir(os.temp_dir(), "zub-copy-bench-").value();
  const std::string src_dir = ZUB_SOURCE_DIR, zub = ZUB_BINARY;
  const std::string rgw = dir + "/rgw";
  g_source_dir = src_dir, g_dir = dir;
  std::atexit(stop_everything);

  // the data: whole files under SOURCE_DIR until DATA_MB
  timed(fmt::format("mkdir -p {0}/data && cd {1} && find . -type f -size +4k -size -8M -printf '%s %p\\n' | "
                    "awk -v max={2} '{{ s += $1; if (s > max) exit; print $2 }}' | "
                    "tar -cf - -T - 2>/dev/null | tar -xf - -C {0}/data",
                    dir, from, mb << 20));
  const std::string env = fmt::format("ZUB_STATE_DIR={0}/state ZUB_PASSWORD=benchmark-password "
                                      "ZUB_NEW_PASSWORD=benchmark-password",
                                      dir);
  timed(fmt::format("{} {} backup init {}/repo >/dev/null", env, zub, dir));
  const double backup_s = timed(fmt::format("{} {} backup run {}/repo {}/data >/dev/null", env, zub, dir, dir));
  const std::uint64_t repo_bytes = [&] {
    (void)std::system(fmt::format("du -sb {0}/repo | cut -f1 > {0}/size", dir).c_str());
    std::ifstream f(dir + "/size");
    std::uint64_t n = 0;
    f >> n;
    return n;
  }();

  if (std::system(fmt::format("{}/scripts/radosgw start {} {} >/dev/null", src_dir, rgw, 3 * repo_bytes + (1ull << 30))
                      .c_str()) != 0 ||
      !os.stat(rgw + "/s3.env").ok()) {
    std::fprintf(stderr, "radosgw could not start\n");
    return 1;
  }
  std::map<std::string, std::string> s3;
  std::ifstream envf(rgw + "/s3.env");
  for (std::string line; std::getline(envf, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) s3[line.substr(0, eq)] = line.substr(eq + 1);
  const std::string bucket = s3["ZUB_TEST_S3_BUCKET"];
  const std::string s3env = fmt::format(
      "ZUB_S3_ENDPOINT={0} AWS_ACCESS_KEY_ID={1} AWS_SECRET_ACCESS_KEY={2} "
      "RCLONE_CONFIG_RGW_TYPE=s3 RCLONE_CONFIG_RGW_PROVIDER=Ceph RCLONE_CONFIG_RGW_ENDPOINT={0} "
      "RCLONE_CONFIG_RGW_ACCESS_KEY_ID={1} RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY={2} RCLONE_CONFIG_RGW_REGION=us-east-1",
      s3["ZUB_TEST_S3_ENDPOINT"], s3["ZUB_TEST_S3_ACCESS_KEY"], s3["ZUB_TEST_S3_SECRET_KEY"]);
  // the whole command, and its own "in {}s" (the copy before the check of the replica)
  struct Times {
    double whole = 0, copy = 0;
  };
  const auto zub_copy = [&](const std::string& a, const std::string& b) {
    Times t;
    t.whole = timed(fmt::format("{} {} {} backup copy {} {} >{}/out 2>&1", env, s3env, zub, a, b, dir));
    std::ifstream out(dir + "/out");
    for (std::string line; std::getline(out, line);)
      if (line.rfind("in ", 0) == 0) t.copy = std::strtod(line.c_str() + 3, nullptr);
    return t;
  };
  const auto rclone = [&](const std::string& a, const std::string& b) {
    return timed(fmt::format("env -u AWS_CA_BUNDLE {} rclone copy -q --transfers 4 {} {}", s3env, a, b));
  };
  const std::string repo = dir + "/repo";
  const Times up = zub_copy(repo, fmt::format("s3://{}/zub", bucket));
  const double up_rclone = rclone(repo, fmt::format("rgw:{}/rclone", bucket));
  const Times again = zub_copy(repo, fmt::format("s3://{}/zub", bucket));
  const double again_rclone = rclone(repo, fmt::format("rgw:{}/rclone", bucket));
  const Times down = zub_copy(fmt::format("s3://{}/zub", bucket), dir + "/back");
  const double down_rclone = rclone(fmt::format("rgw:{}/rclone", bucket), dir + "/back-rclone");

  std::printf("repository: %.1f MiB (backup of the data in %.1f s)\n", static_cast<double>(repo_bytes) / 1048576.0,
              backup_s);
  std::printf("%-26s %9s %9s %9s %7s %7s\n", "", "zub s", "copy s", "rclone s", "ratio", "copy");
  const auto row = [](const char* what, Times z, double r) {
    std::printf("%-26s %9.2f %9.2f %9.2f %7.2f %7.2f\n", what, z.whole, z.copy, r, z.whole / r, z.copy / r);
  };
  row("local -> S3", up, up_rclone);
  row("local -> S3, nothing new", again, again_rclone);
  row("S3 -> local", down, down_rclone);
  return 0;
}
