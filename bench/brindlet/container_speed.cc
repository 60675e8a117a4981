// Per-core speed of the DEFLATE container on real files: every file is encoded
// and decoded through the container processors as the transform entry drives
// them (1 MiB pieces), and beside it zlib at level 6 compresses and inflates the
// same files in the same run, alternated, so the ratios hold on a busy machine.
//
//   brindlet_container_speed [--rounds N] [--max-mb M] [--list FILE] [--digests|--accepted] [DIR...]
//
// --digests prints a digest of every file's container instead of timing, so
// two builds can be held to the same bytes on more files than the golden test.
// --accepted prints the paths of the files whose container the transform entry
// would keep (at least a sixteenth larger than the file), to make a list.
//
// Without directories it takes Debian's PNG icons, the .gz files of
// /usr/share/doc and /usr/share/man, and any .zip/.jar/.pdf under
// /usr/share/java and /usr/share/doc. Pin it with taskset for stable figures.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlet/container_processor.h"
#include "brindlet/testing.h"
#include "util/blake3.h"

namespace {

using namespace brindlet;
using Clock = std::chrono::steady_clock;

using brindlet::testing::VecSink;

bool run(ProcessBuffer& p, zub::ByteView data, zub::Bytes& out) {
  VecSink sink;
  sink.bytes.reserve(data.size() * 4);
  constexpr std::size_t kPiece = 1 << 20;
  while (!data.empty()) {
    const zub::ByteView piece = data.first(std::min(data.size(), kPiece));
    data = data.subspan(piece.size());
    if (!p.process_buffer(piece, false, sink, kPiece).ok()) return false;
  }
  while (true) {
    auto r = p.process_buffer({}, true, sink, UINT64_MAX);
    if (!r.ok()) return false;
    if (*r) break;
  }
  out = std::move(sink.bytes);
  return true;
}

zub::Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return zub::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool has_suffix(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void collect(const std::string& dir, const std::vector<const char*>& suffixes, std::vector<std::string>& out) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string p = it->path().string();
    for (const char* s : suffixes) {
      if (has_suffix(p, s)) {
        out.push_back(p);
        break;
      }
    }
  }
}

struct Kind {
  std::string name;
  std::vector<zub::Bytes> files;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

// zlib level 6 as gzip -6 would do it, and inflate of its output.
std::size_t zlib_compress(const zub::Bytes& in, zub::Bytes& out) {
  uLongf n = compressBound(in.size());
  out.resize(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return n;
}
void zlib_inflate(const zub::Bytes& in, std::size_t size, zub::Bytes& out) {
  out.resize(size);
  uLongf n = size;
  uncompress(out.data(), &n, in.data(), in.size());
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double max_mb = 12;
  std::vector<std::string> dirs;
  std::string list;
  bool decode_only = false;  // encode once, then only decode (for profiling)
  bool digests = false;
  bool accepted = false;  // list the files the transform entry would keep
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--max-mb" && i + 1 < argc) max_mb = std::atof(argv[++i]);
    else if (a == "--list" && i + 1 < argc) list = argv[++i];
    else if (a == "--decode-only") decode_only = true;
    else if (a == "--digests") digests = true;
    else if (a == "--accepted") accepted = true;
    else dirs.push_back(a);
  }
  const auto cap = static_cast<std::uint64_t>(max_mb * 1e6);
  std::vector<Kind> kinds;
  auto add_kind = [&](const std::string& name, std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    Kind k{name, {}, {}, 0};
    // spread the picks over the whole sorted list so every package shows up
    const std::size_t step = std::max<std::size_t>(1, paths.size() / 4000);
    for (std::size_t i = 0; i < paths.size() && k.bytes < cap; i += step) {
      zub::Bytes b = read_file(paths[i]);
      if (b.size() < 256 || b.size() > (64u << 20)) continue;
      k.bytes += b.size();
      k.files.push_back(std::move(b));
      k.paths.push_back(paths[i]);
    }
    if (!k.files.empty()) kinds.push_back(std::move(k));
  };
  if (!list.empty()) {
    std::ifstream f(list);
    std::vector<std::string> paths;
    for (std::string line; std::getline(f, line);) if (!line.empty()) paths.push_back(line);
    add_kind("list", paths);
  } else if (!dirs.empty()) {
    std::vector<std::string> paths;
    for (const std::string& d : dirs) collect(d, {""}, paths);
    add_kind("dirs", paths);
  } else {
    std::vector<std::string> png, gz, zip;
    collect("/usr/share/icons", {".png"}, png);
    collect("/usr/share/doc", {".gz"}, gz);
    collect("/usr/share/man", {".gz"}, gz);
    collect("/usr/share/java", {".jar", ".zip"}, zip);
    collect("/usr/share/doc", {".pdf", ".zip", ".jar"}, zip);
    add_kind("png", png);
    add_kind("gz", gz);
    add_kind("zip/jar/pdf", zip);
  }

  if (accepted) {
    for (const Kind& k : kinds)
      for (std::size_t i = 0; i < k.files.size(); ++i) {
        BrindletContainerProcessor e{ContainerConfig{}};
        zub::Bytes c;
        const std::size_t n = k.files[i].size();
        if (run(e, k.files[i], c) && c.size() >= n + n / 16) std::printf("%s\n", k.paths[i].c_str());
      }
    return 0;
  }
  if (digests) {
    std::size_t failed = 0;
    for (const Kind& k : kinds)
      for (std::size_t i = 0; i < k.files.size(); ++i) {
        BrindletContainerProcessor e{ContainerConfig{}};
        zub::Bytes c, back;
        const bool ok = run(e, k.files[i], c);
        RecreateContainerProcessor d;
        const bool same = ok && run(d, c, back) && back == k.files[i];
        if (!same) ++failed;
        std::printf("%s %zu %s %s%s\n", k.name.c_str(), i, zub::blake3::to_hex(zub::blake3::hash(k.files[i])).substr(0, 16).c_str(),
                    zub::blake3::to_hex(zub::blake3::hash(c)).substr(0, 32).c_str(), same ? "" : " ROUND TRIP FAILED");
      }
    return failed ? 1 : 0;
  }
  if (decode_only) {
    std::vector<zub::Bytes> containers;
    for (const Kind& k : kinds)
      for (const zub::Bytes& f : k.files) {
        BrindletContainerProcessor e{ContainerConfig{}};
        zub::Bytes c;
        run(e, f, c);
        containers.push_back(std::move(c));
      }
    double mb = 0;
    for (const Kind& k : kinds) mb += k.bytes / 1e6;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      for (const zub::Bytes& c : containers) {
        RecreateContainerProcessor d;
        zub::Bytes back;
        run(d, c, back);
      }
      best = std::min(best, secs(Clock::now() - t0));
    }
    std::printf("decode %.2f MB/s (best of %d)\n", mb / best, rounds);
    return 0;
  }
  std::printf("%-12s %6s %9s | %9s %9s | %9s %9s | %7s %7s | %s\n", "kind", "files", "MB", "enc MB/s", "dec MB/s",
              "z6 MB/s", "inf MB/s", "enc/z6", "dec/inf", "container/orig");
  double all_bytes = 0, all_enc = 0, all_dec = 0, all_z = 0, all_inf = 0;
  for (const Kind& k : kinds) {
    double best_enc = 1e30, best_dec = 1e30, best_z = 1e30, best_inf = 1e30;
    std::uint64_t container_bytes = 0;
    std::size_t mismatches = 0;
    for (int r = 0; r < rounds; ++r) {
      Clock::duration enc{}, dec{}, z{}, inf{};
      container_bytes = 0;
      zub::Bytes c, back, zc, zb;
      for (const zub::Bytes& f : k.files) {
        // alternate the two sides file by file so load changes hit both
        auto t0 = Clock::now();
        BrindletContainerProcessor e{ContainerConfig{}};
        const bool ok = run(e, f, c);
        auto t1 = Clock::now();
        RecreateContainerProcessor d;
        const bool ok2 = ok && run(d, c, back);
        auto t2 = Clock::now();
        zlib_compress(f, zc);
        auto t3 = Clock::now();
        zlib_inflate(zc, f.size(), zb);
        auto t4 = Clock::now();
        enc += t1 - t0;
        dec += t2 - t1;
        z += t3 - t2;
        inf += t4 - t3;
        container_bytes += c.size();
        if (!ok2 || back != f) ++mismatches;
      }
      best_enc = std::min(best_enc, secs(enc));
      best_dec = std::min(best_dec, secs(dec));
      best_z = std::min(best_z, secs(z));
      best_inf = std::min(best_inf, secs(inf));
    }
    const double mb = k.bytes / 1e6;
    std::printf("%-12s %6zu %9.2f | %9.2f %9.2f | %9.2f %9.2f | %7.2f %7.2f | %.3f%s\n", k.name.c_str(),
                k.files.size(), mb, mb / best_enc, mb / best_dec, mb / best_z, mb / best_inf, best_enc / best_z,
                best_dec / best_inf, static_cast<double>(container_bytes) / k.bytes,
                mismatches ? "  ROUND TRIP FAILED" : "");
    all_bytes += mb;
    all_enc += best_enc;
    all_dec += best_dec;
    all_z += best_z;
    all_inf += best_inf;
    if (mismatches) return 1;
  }
  std::printf("%-12s %6s %9.2f | %9.2f %9.2f | %9.2f %9.2f | %7.2f %7.2f |\n", "all", "", all_bytes,
              all_bytes / all_enc, all_bytes / all_dec, all_bytes / all_z, all_bytes / all_inf, all_enc / all_z,
              all_dec / all_inf);
  return 0;
}
