/*
 * Reads a snapshot's regular files back chunk by chunk, rehashes each, and compares its digest and
 * length with the tree entry, collecting failures per file instead of stopping at the first one.
 * drill_snapshot lists the tree and picks either all files or a seeded sample ordered by
 * sample_order. It runs check_file on each picked file; check_file calls read_back for the content
 * and for every extra stream. Only when no file failed does it write the line built by
 * encode_last_drill and, for a full drill, the verified mark. DrillReport carries the counts and
 * problems that print shows.
 */
#include "backup/repo/drill.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "backup/crypto/envelope.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/local_state.h"
#include "backup/repo/stopwatch.h"
#include "backup/repo/verified_state.h"
#include "options/options.h"
#include "util/blake3.h"

namespace backup::repo {

namespace drill {

// decode_last_drill in local_state.cc reads this line back, treating any third word other than
// "full" as a sample.
std::string encode_last_drill(const LastDrill& d) {
  return fmt::format("{} {} {} {} {}\n", d.seq, d.time, d.full ? "full" : "sample", d.files, d.bytes);
}

// Each path gets the key BLAKE3(seed as 8 LE bytes, then path bytes); the returned indices are
// sorted by key, so the same paths and seed always give the same order.
std::vector<std::size_t> sample_order(const std::vector<std::string>& paths, std::uint64_t seed) {
  std::vector<std::array<std::uint8_t, 32>> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) {
    zub::Bytes input;
    // The seed has a fixed width, so no separator is needed between it and the path.
    zub::put_le<std::uint64_t>(input, seed);
    input.insert(input.end(), p.begin(), p.end());
    keys.push_back(zub::blake3::hash(input));
  }
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0);
  // std::array compares element by element, so keys order by digest bytes; stable_sort keeps equal
  // keys in input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// Builds the whole text first and writes it as one buffer: a summary line, then either the
// all-clear line or one "failed:" line per problem.
void DrillReport::print() const {
  std::string out = fmt::format("snapshot #{}: read back {} of {} file(s) ({}), {}, in {:.1f}s\n", seq, files_read,
                                files_total, full ? "all" : "sampled", pack::human(bytes), secs);
  if (problems.empty()) out += "every file read back exactly as recorded\n";
  for (const auto& p : problems) out += fmt::format("failed: {}\n", p);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace drill

namespace {

// Reads the chunks in order, hashing as they come; adds their lengths to
// `bytes`. The digest, or the read error.
zub::Result<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>> read_back(const BlobSource& src,
                                                                             const std::vector<Id>& chunks) {
  // Chunks are hashed in list order, so a chunk listed twice is hashed twice; ZUB_TRY returns the
  // first failed read's error and skips the rest.
  zub::blake3::Hasher hasher;
  std::uint64_t length = 0;
  for (const auto& id : chunks) {
    // Each chunk must open as a data blob; any other kind is a read error here.
    const zub::Bytes content = ZUB_TRY(read_blob(src, id, crypto::kDataBlob));
    hasher.update(content);
    length += content.size();
  }
  return std::pair{hasher.finalize(), length};
}

// The reason a file fails, or none; its bytes when it passes.
std::optional<std::string> check_file(const BlobSource& src, const TreeEntry& entry, std::uint64_t& bytes) {
  auto content = read_back(src, entry.chunks);
  if (!content.ok()) return content.error().message();
  // Both must match, so correct data under a wrong recorded size fails here too, as the
  // forged-size test shows.
  if (content->first != entry.digest || content->second != entry.size)
    return std::string("its content does not match the recorded digest");
  // Set only once the content passes; the caller uses `bytes` only when nullopt is returned.
  bytes = content->second;
  if (!entry.extras) return std::nullopt;
  // Streams are checked only after the content passes, and the first failing stream names the
  // reason.
  for (const auto& stream : entry.extras->streams) {
    auto s = read_back(src, stream.chunks);
    if (!s.ok()) return fmt::format("stream {}: {}", stream.name, s.error().message());
    if (s->first != stream.digest || s->second != stream.size)
      return fmt::format("stream {} does not match its recorded digest", stream.name);
    bytes += s->second;
  }
  return std::nullopt;
}

}  // namespace

zub::Result<drill::DrillReport> drill_snapshot(Repo& repo, const Snapshot& snapshot, const drill::DrillMode& mode) {
  const Stopwatch clock;
  drill::DrillReport report;
  report.seq = snapshot.seq;
  report.full = std::holds_alternative<drill::Full>(mode);

  const LocationMap index = ZUB_TRY(repo.index());
  const BlobSource src{repo.storage(), index, repo.keys().data, repo.keys().id};
  auto listed = ZUB_TRY(list_tree(src, snapshot.tree, ""));
  std::vector<std::pair<std::string, TreeEntry>> files;
  for (auto& item : listed)
    if (item.second.kind == 0) files.push_back(std::move(item));
  listed.clear();
  report.files_total = files.size();

  // A full drill reads in listing order.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  if (const auto* sample = std::get_if<drill::Sample>(&mode)) {
    // With zero or one file, the identity order already is the sampled order.
    if (files.size() >= 2) {
      std::vector<std::string> paths;
      paths.reserve(files.size());
      for (const auto& f : files) paths.push_back(f.first);
      order = drill::sample_order(paths, sample->seed);
    }
    // Example: 6 files and count 2 read the two with the smallest keys; a count of 0 reads none.
    if (order.size() > sample->count) order.resize(sample->count);
  }

  for (const std::size_t i : order) {
    const auto& [path, entry] = files[i];
    std::uint64_t bytes = 0;
    // A failing file is recorded and skipped, so files_read and bytes count passing files only.
    if (const auto reason = check_file(src, entry, bytes)) {
      report.problems.push_back(fmt::format("{}: {}", path, *reason));
      continue;
    }
    ++report.files_read;
    report.bytes += bytes;
  }
  report.secs = std::max(0.0, clock.seconds());
  // Any problem returns before either record is written.
  if (!report.problems.empty()) return report;

  // Without a state file path, no drill line is written.
  if (const auto path = repo.state_file()) {
    const drill::LastDrill record{report.seq, unix_now(), report.full, report.files_read, report.bytes};
    ZUB_TRY(write_state_file(*path, zub::as_bytes(drill::encode_last_drill(record))));
  }
  if (report.full) {
    const auto verified = repo.verified();
    // The mark is written when none exists or its seq is not newer, so an equal seq rewrites it
    // and a newer one stays.
    if (!verified || verified->first <= report.seq) ZUB_TRY(mark_verified(repo, report.seq));
  }
  return report;
}

}  // namespace backup::repo
