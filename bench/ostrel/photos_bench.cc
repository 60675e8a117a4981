// One-thread JPEG stream speed on a folder of real photos, beside libjpeg-turbo
// (djpeg, cjpeg) and JPEG XL's lossless JPEG transcoding (cjxl, djxl) run on the
// same files in the same run. Every figure is JPEG bytes per CPU second (zub's
// process time, the peers' child time), which a busy machine disturbs less than
// wall time; the peers' figures include their process start, so the ratios
// favour them a little. Rounds alternate zub and the peers; the best round of
// each counts. Pin the run with taskset so both sides get the same core.
//
//   bench_ostrel_photos [--rounds N] [--digest] [--no-peers] [folder]   (default /work/corpus/photos)
//
// --digest also prints the BLAKE3 of every coded stream and of all of them, so two
// builds can be checked to write the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "ostrel/structs/ostrel_file_reader.h"
#include "ostrel/structs/ostrel_stream_encoder.h"
#include "ostrel/testing.h"
#include "util/blake3.h"

namespace {

// CPU seconds of this process (every thread) and of its waited-for children.
double cpu_seconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto sum = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return sum(self) + sum(children);
}

struct Clock {
  static double now() { return cpu_seconds(); }
};
double seconds_since(double start) { return cpu_seconds() - start; }

struct Photo {
  std::string path;
  zub::Bytes jpeg;
  zub::Bytes stream;
};

zub::Bytes decode(const zub::Bytes& stream) {
  ostrel::OstrelFileReader reader(ostrel::OstrelFeatures{});
  ostrel::VecSink out;
  auto first = reader.process_buffer(stream, false, out);
  if (!first.ok()) return {};
  for (;;) {
    auto r = reader.process_buffer({}, true, out);
    if (!r.ok()) return {};
    if (r.value()) break;
  }
  return std::move(out.out);
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} > /dev/null 2>&1", tool).c_str()) == 0; }

// Runs `command` once per photo ({in} the JPEG, {ppm} and {jxl} files made for
// it beforehand); the seconds it took, or a negative number when a run failed.
double time_peer(const std::vector<Photo>& photos, const std::string& dir, const std::string& pattern) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < photos.size(); ++i) {
    std::string command = pattern;
    auto put = [&](const std::string& key, const std::string& value) {
      for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    };
    put("{in}", "'" + photos[i].path + "'");
    put("{ppm}", fmt::format("'{}/{}.ppm'", dir, i));
    put("{jxl}", fmt::format("'{}/{}.jxl'", dir, i));
    put("{out}", fmt::format("'{}/out'", dir));
    if (std::system(command.c_str()) != 0) return -1;
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool digest = false;
  bool peers = true;
  std::string folder = "/work/corpus/photos";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-peers") {
      peers = false;
    } else if (a == "--digest") {
      digest = true;
    } else {
      folder = a;
    }
  }

  std::vector<Photo> photos;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG")) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  std::uint64_t total = 0;
  std::uint64_t coded = 0;
  for (const auto& p : paths) {
    Photo photo{p, ostrel::testing::read_file(p), {}};
    ostrel::VecSink sink;
    if (!ostrel::encode_ostrel_stream(photo.jpeg, ostrel::OstrelFeatures{}, sink).ok()) {
      fmt::print("skipped (not coded): {}\n", p);
      continue;
    }
    photo.stream = std::move(sink.out);
    if (decode(photo.stream) != photo.jpeg) {
      fmt::print("ROUND TRIP MISMATCH: {}\n", p);
      return 1;
    }
    total += photo.jpeg.size();
    coded += photo.stream.size();
    photos.push_back(std::move(photo));
  }
  if (photos.empty()) {
    fmt::print("no JPEG files coded in {}\n", folder);
    return 1;
  }
  fmt::print("{} photos, {:.1f} MB, coded to {:.2f}%\n", photos.size(), static_cast<double>(total) / 1e6,
             100.0 * static_cast<double>(coded) / static_cast<double>(total));
  if (digest) {
    zub::Bytes all;
    for (const auto& p : photos) {
      const auto d = zub::blake3::hash(p.stream);
      fmt::print("{}  {}\n", zub::blake3::to_hex(d), std::filesystem::path(p.path).filename().string());
      all.insert(all.end(), d.begin(), d.end());
    }
    fmt::print("all streams: {}\n", zub::blake3::to_hex(zub::blake3::hash(all)));
  }

  ostrel::testing::TempDir dir;
  const bool turbo = peers && have("djpeg") && have("cjpeg");
  const bool jxl = peers && have("cjxl") && have("djxl");
  if (turbo || jxl) {
    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (turbo) ostrel::testing::run(fmt::format("djpeg -outfile '{}/{}.ppm' '{}'", dir.path(), i, photos[i].path));
      if (jxl) {
        ostrel::testing::run(fmt::format("cjxl --quiet --lossless_jpeg=1 '{}' '{}/{}.jxl' > /dev/null 2>&1",
                                         photos[i].path, dir.path(), i));
      }
    }
  }

  double enc = 1e30, dec = 1e30, djpeg = 1e30, cjpeg = 1e30, cjxl = 1e30, djxl = 1e30;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (const auto& p : photos) {
      ostrel::VecSink sink;
      if (!ostrel::encode_ostrel_stream(p.jpeg, ostrel::OstrelFeatures{}, sink).ok()) return 1;
    }
    enc = std::min(enc, seconds_since(start));
    start = Clock::now();
    for (const auto& p : photos) {
      if (decode(p.stream).size() != p.jpeg.size()) return 1;
    }
    dec = std::min(dec, seconds_since(start));
    auto best = [](double& slot, double t) {
      if (t > 0) slot = std::min(slot, t);
    };
    if (turbo) {
      best(djpeg, time_peer(photos, dir.path(), "djpeg -outfile {out} {in}"));
      best(cjpeg, time_peer(photos, dir.path(), "cjpeg -quality 90 -outfile {out} {ppm}"));
    }
    if (jxl) {
      best(cjxl, time_peer(photos, dir.path(), "cjxl --quiet --lossless_jpeg=1 --num_threads=0 {in} {out} > /dev/null 2>&1"));
      best(djxl, time_peer(photos, dir.path(), "djxl --quiet --num_threads=0 {jxl} {out}.jpg > /dev/null 2>&1"));
    }
  }

  const double mb = static_cast<double>(total) / 1e6;
  auto line = [&](const char* what, double t, double reference) {
    if (t >= 1e29) return;
    fmt::print("{:<34} {:8.3f} s CPU {:8.2f} MB/s", what, t, mb / t);
    if (reference > 0 && reference < 1e29) fmt::print("   zub/peer time {:.2f}", reference / t);
    fmt::print("\n");
  };
  fmt::print("best of {} rounds, one thread, JPEG MB per CPU second:\n", rounds);
  line("zub encode (JPEG -> stream)", enc, 0);
  line("zub decode (stream -> JPEG)", dec, 0);
  line("djpeg (JPEG -> PPM)", djpeg, dec);
  line("cjpeg -quality 90 (PPM -> JPEG)", cjpeg, enc);
  line("cjxl --lossless_jpeg=1", cjxl, enc);
  line("djxl (to JPEG)", djxl, dec);
  return 0;
}
