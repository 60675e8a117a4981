// zub backup check, drill, protect and unprotect through the real program, on
// repositories written by real runs and then damaged by the test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/repo/blob_read.h"
#include "backup/repo/hex_ids.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/local_state.h"
#include "backup/repo/objects.h"
#include "backup/repo/repo.h"
#include "backup/repo/verified_state.h"
#include "backup/storage/local_storage.h"
#include "backup/testing.h"
#include "cli/testing.h"
#include "util/blake3.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using cli::testing::Outcome;
using repo::Id;
using repo::short_hex;
using testing::TempDir;

// The same password serves as the current and the new password of every run, and the in-process
// open() uses it too.
constexpr const char* kPw = "password123";

// Runs the real program as `backup <args>` with the password variables, the given state directory
// and no value for ZUB_RECOVERY_KEY, so every command unlocks with kPw.
Outcome zub(const std::string& state, std::vector<std::string> args) {
  cli::testing::Invocation inv;
  inv.args = {"backup"};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  inv.env = {{"ZUB_PASSWORD", kPw}, {"ZUB_NEW_PASSWORD", kPw}, {"ZUB_STATE_DIR", state}, {"ZUB_RECOVERY_KEY", std::nullopt}};
  return cli::testing::run_zub_with(inv);
}

// Gives each written file the same fixed modification time, so runs see identical timestamps
// whatever the wall clock says.
void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(std::system(fmt::format("touch -d @1600000000 '{}'", path).c_str()), 0);
}

// Deterministic pseudo-random bytes: xorshift steps of 13, 7 and 17 on a 64-bit state, keeping the
// low byte of each step. Seed + 1 keeps seed 0 from a zero state, which xorshift would never
// leave. Equal seeds give equal text.
std::string random_text(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Full path of a pack file, laid out as repo::pack_path places it.
std::string pack_file(const std::string& repo, const Id& pack) { return repo + "/" + repo::pack_path(pack); }

// Five snapshots, written once for the whole suite and copied for each test:
//   #1  a, a2 (same content as a), zeros (4 zero bytes), empty/ (an empty
//       folder: its tree has the id of the zeros file's chunk)
//   #2  + big (18 MiB: its first pack holds nothing but its chunks)
//   #3  + c   #4  + d   #5  + e
struct Base {
  TempDir dir;
  std::string repo = dir / "R";
  std::string state = dir / "state";
  // Filled from the snapshot listing, so snapshot_ids[1] is snapshot #2.
  std::vector<Id> snapshot_ids;      // by seq - 1
  std::vector<Id> segment_of_run;    // the index segment each run wrote
  Id data_pack{};                    // a pack of run 2 without trees
  // Largest offset + length over the blobs indexed in data_pack, the smallest size that still
  // holds all of them. PackOneByteShort truncates the pack to one byte below this.
  std::uint64_t data_pack_needed = 0;
  // Number of index entries over all segments, which a --read-data check reports as decrypted and
  // verified.
  std::uint64_t blobs = 0;
  // Number of distinct packs the index refers to. counts() prints it for every test.
  std::uint64_t packs = 0;

  // Builds the shared repository: init, then five runs that each add the file named in `added`.
  // After each run, every index file name not seen before is recorded, in the order the directory
  // listing gives them.
  void build() {
    const std::string src = dir / "src";
    fs::create_directories(src + "/empty");
    write(src + "/a", "alpha");
    write(src + "/a2", "alpha");
    write(src + "/zeros", std::string(4, '\0'));
    EXPECT_EQ(zub(state, {"init", repo}).status, 0);
    std::vector<std::string> seen;
    // Run 0 adds nothing: the files a, a2, zeros and empty/ already exist for snapshot #1.
    const char* added[] = {nullptr, "big", "c", "d", "e"};
    for (int run = 0; run < 5; ++run) {
      // Run 1 writes big as 18 << 20 = 18874368 bytes. The other runs write 100 bytes seeded by
      // the run number.
      if (added[run]) write(src + "/" + added[run], run == 1 ? random_text(18 << 20, 1) : random_text(100, run));
      // Creating a file changes the folder's own time, so the source folder and empty/ are set
      // back to the fixed time before each run.
      ASSERT_EQ(std::system(fmt::format("touch -d @1600000000 '{}' '{}/empty'", src, src).c_str()), 0);
      const auto r = zub(state, {"run", repo, src});
      ASSERT_EQ(r.status, 0) << r.err;
      for (const auto& e : fs::directory_iterator(repo + "/index")) {
        const std::string name = e.path().filename();
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
          seen.push_back(name);
          segment_of_run.push_back(*repo::parse_hex_id(name));
        }
      }
    }
    auto r = open();
    const auto listing = r.snapshots().value();
    for (const auto& s : listing) snapshot_ids.push_back(s.id);
    const auto index = r.index().value();
    blobs = index.size();
    // For each pack: whether any blob of kind 2 lies in it, and the end of its furthest blob.
    std::unordered_map<Id, std::pair<bool, std::uint64_t>, repo::IdHash> by_pack;  // has a tree, needed length
    for (const auto& [key, loc] : index) {
      auto& p = by_pack[loc.pack];
      p.first |= key.kind == 2;
      p.second = std::max(p.second, loc.offset + loc.length);
    }
    packs = by_pack.size();
    // Any pack without a kind-2 blob becomes data_pack. If several qualify, the one iterated last
    // wins, and unordered_map order decides which that is.
    for (const auto& [pack, p] : by_pack)
      if (!p.first) data_pack = pack, data_pack_needed = p.second;
  }
  // Points ZUB_STATE_DIR at a directory the program runs never use, so opening in-process keeps
  // its state apart from `state`.
  repo::Repo open() const {
    ::setenv("ZUB_STATE_DIR", (dir / "state-of-the-test").c_str(), 1);
    return repo::Repo::open_on(std::make_unique<storage::LocalStorage>(repo),
                               crypto::Unlock::with_password(zub::as_bytes(kPw)))
        .value();
  }
};

// Built once by SetUpTestSuite and shared read-only by every test, which works on copies.
Base* base = nullptr;

struct Maintenance : ::testing::Test {
  static void SetUpTestSuite() {
    base = new Base();
    base->build();
  }
  static void TearDownTestSuite() { delete base; }

  TempDir dir;
  std::string repo = dir / "R";
  std::string state = dir / "state";

  // Each test gets its own copy of the repository and the state, so its damage never reaches other
  // tests. The assert requires that build() found a pack holding only data.
  void SetUp() override {
    ASSERT_NE(base->data_pack, Id{});
    fs::copy(base->repo, repo, fs::copy_options::recursive);
    fs::copy(base->state, state, fs::copy_options::recursive);
  }
  Outcome run(std::vector<std::string> args) { return zub(state, std::move(args)); }
  repo::Repo open() const {
    ::setenv("ZUB_STATE_DIR", (dir / "state-of-the-test").c_str(), 1);
    return repo::Repo::open_on(std::make_unique<storage::LocalStorage>(repo),
                               crypto::Unlock::with_password(zub::as_bytes(kPw)))
        .value();
  }
  // Prefix test via rfind(..., 0): returns the first state file named verified-*, or "" when there
  // is none. drill_file below does the same for drill-*.
  std::string verified_file() {
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().rfind("verified-", 0) == 0) return e.path();
    return "";
  }
  std::string drill_file() {
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().rfind("drill-", 0) == 0) return e.path();
    return "";
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces run `run`'s index segment with `record` (already encoded).
  void replace_segment(int run, const zub::Bytes& record) {
    auto r = open();
    const Id old = base->segment_of_run[run];
    // The new segment is sealed, stored under the hex of the BLAKE3 hash of the sealed bytes, and
    // only then is the old segment's file removed.
    const auto sealed = r.seal_packed(crypto::kIndexSegment, r.id(), record).value();
    ASSERT_TRUE(r.storage().put("index/" + repo::hex(zub::blake3::hash(sealed)), sealed).ok());
    ASSERT_TRUE(r.storage().remove("index/" + repo::hex(old)).ok());
  }
  // Opens the sealed segment that run `run` wrote and decodes every entry in stored order.
  std::vector<repo::IndexEntry> segment_entries(int run) {
    auto r = open();
    const auto sealed = r.storage().get("index/" + repo::hex(base->segment_of_run[run])).value();
    const auto record = r.open_packed(crypto::kIndexSegment, r.id(), sealed).value();
    std::vector<repo::IndexEntry> out;
    EXPECT_TRUE(repo::for_each_index_entry(record, [&](const repo::IndexEntry& e) { out.push_back(e); }).ok());
    return out;
  }
  // The summary line the program prints. The pack count always comes from base, and the blob count
  // appears only with --read-data.
  std::string counts(std::uint64_t snapshots, std::uint64_t segments, bool read_data, std::uint64_t blobs = 0) {
    return fmt::format("{} snapshot(s), {} index segment(s), {} pack(s){}\n", snapshots, segments, base->packs,
                       read_data ? fmt::format(", {} blobs decrypted and verified", blobs) : "");
  }
};

TEST_F(Maintenance, CleanChecksAndTheVerifiedRecord) {
  const auto plain = run({"check", repo});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, counts(5, 5, false) + "no problems found\n");
  // A plain check never writes the verified record.
  EXPECT_EQ(verified_file(), "");

  // the empty folder and the 4-byte file of zeros share an id: both pass
  const auto deep = run({"check", repo, "--read-data"});
  EXPECT_EQ(deep.status, 0) << deep.err;
  EXPECT_EQ(deep.out, counts(5, 5, true, base->blobs) +
                          "no problems found\n\nsnapshot #5 and every older one are verified recoverable\n");
  const auto record = slurp(verified_file());
  // The record is 16 bytes, and its first 8 are the little-endian snapshot number 5.
  ASSERT_EQ(record.size(), 16u);
  EXPECT_EQ(zub::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(record.data())), 5u);

  const auto drill = run({"drill", repo, "--full"});
  EXPECT_EQ(drill.status, 0) << drill.err;
  // 7 files: a, a2, zeros, big, c, d and e.
  EXPECT_TRUE(std::regex_match(drill.out, std::regex("snapshot #5: read back 7 of 7 file\\(s\\) \\(all\\), 18\\.0 MB, "
                                                     "in [0-9]+\\.[0-9]s\nevery file read back exactly as recorded\n")))
      << drill.out;
}

TEST_F(Maintenance, EmptyRepositoryInBothModes) {
  const TempDir other;
  const std::string empty = other / "E";
  const std::string st = other / "state";
  ASSERT_EQ(zub(st, {"init", empty}).status, 0);
  const auto plain = zub(st, {"check", empty});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "0 snapshot(s), 0 index segment(s), 0 pack(s)\nno problems found\n");
  const auto deep = zub(st, {"check", empty, "--read-data"});
  EXPECT_EQ(deep.status, 0);
  EXPECT_EQ(deep.out, "0 snapshot(s), 0 index segment(s), 0 pack(s), 0 blobs decrypted and verified\nno problems found\n");
  // With no snapshot nothing can be called recoverable, so no verified-* file appears in the state
  // directory.
  EXPECT_FALSE(fs::exists(fs::path(st) / "verified-x"));
  for (const auto& e : fs::directory_iterator(st)) EXPECT_NE(e.path().filename().string().rfind("verified-", 0), 0u);

  // a snapshot without regular files drills clean, 0 of 0
  fs::create_directories(other / "src/sub");
  ASSERT_EQ(zub(st, {"run", empty, other / "src"}).status, 0);
  const auto drill = zub(st, {"drill", empty, "--seed", "3"});
  EXPECT_EQ(drill.status, 0) << drill.err;
  EXPECT_TRUE(std::regex_match(drill.out, std::regex("snapshot #1: read back 0 of 0 file\\(s\\) \\(sampled\\), 0 B, in "
                                                     "[0-9.]+s\nevery file read back exactly as recorded\nseed 3 \\(repeat "
                                                     "with --seed 3 to read the same files\\)\n")))
      << drill.out;
}

TEST_F(Maintenance, LeftoverPackIsNoProblem) {
  // 300 bytes stored under their own hash in pack layout but listed by no index. The check reports
  // them as leftover and still exits 0.
  const std::string junk = random_text(300, 9);
  const Id id = zub::blake3::hash(zub::as_bytes(junk));
  fs::create_directories(fs::path(pack_file(repo, id)).parent_path());
  std::ofstream(pack_file(repo, id), std::ios::binary) << junk;
  const auto o = run({"check", repo, "--read-data"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, counts(5, 5, true, base->blobs) +
                       "0 indexed blob(s) are used by no snapshot and 1 pack file(s) are listed by no index (left by "
                       "interrupted backups; harmless, and prune will reclaim them)\nno problems found\n\n"
                       "snapshot #5 and every older one are verified recoverable\n");
}

TEST_F(Maintenance, PackOneByteShort) {
  // One byte short of the end of the furthest blob in the pack.
  fs::resize_file(pack_file(repo, base->data_pack), base->data_pack_needed - 1);
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, fmt::format("PROBLEM: pack {} is truncated\n", short_hex(base->data_pack)) + counts(5, 5, false) +
                       "PROBLEMS FOUND\n");
}

TEST_F(Maintenance, MissingPackNamesTheFirstFile) {
  fs::remove(pack_file(repo, base->data_pack));
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  // The message names the first snapshot and file that need the pack. big first appears in
  // snapshot #2.
  EXPECT_EQ(o.out, fmt::format("PROBLEM: pack {} is missing (first needed by snapshot #2, file big)\n",
                               short_hex(base->data_pack)) +
                       counts(5, 5, false) + "PROBLEMS FOUND\n");

  // the drill reports the file, writes nothing, and still prints the seed
  const auto d = run({"drill", repo, "--sample", "100", "--seed", "11"});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find(fmt::format("failed: big: pack {} is missing\n", short_hex(base->data_pack))), std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("seed 11 (repeat with --seed 11 to read the same files)\n"), std::string::npos);
  // A failed sampled drill writes no drill record, and a failed full drill writes no verified
  // record.
  EXPECT_EQ(drill_file(), "");
  const auto full = run({"drill", repo, "--full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(verified_file(), "");
}

TEST_F(Maintenance, UnindexedBlobOfTwoFiles) {
  // drop the chunk that a and a2 share from run 1's segment
  auto entries = segment_entries(0);
  auto r = open();
  const auto snap1 = r.find_snapshot("1").value();
  const auto tree = r.index().value();
  const repo::BlobSource src{r.storage(), tree, r.keys().data, r.keys().id};
  const auto root = repo::read_tree(src, snap1.tree).value();
  // a's first chunk, which a2 shares because the content is the same. Only its kind-1 entry is
  // dropped, and the check names a.
  const Id chunk = std::find_if(root.begin(), root.end(), [](const auto& e) { return e.name == "a"; })->chunks.at(0);
  std::erase_if(entries, [&](const repo::IndexEntry& e) { return e.id == chunk && e.location.kind == 1; });
  replace_segment(0, repo::encode_index_segment(entries));
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, fmt::format("PROBLEM: snapshot #1: a needs blob {} that no index lists\n", short_hex(chunk)) +
                       counts(5, 5, false) + "PROBLEMS FOUND\n");
}

TEST_F(Maintenance, UnreadableRootTree) {
  // Run 3's segment is index 2. Its root-tree entry (kind 2) is removed, so the check fails at the
  // root folder ''.
  auto entries = segment_entries(2);
  const Id root = open().find_snapshot("3").value().tree;
  std::erase_if(entries, [&](const repo::IndexEntry& e) { return e.id == root && e.location.kind == 2; });
  replace_segment(2, repo::encode_index_segment(entries));
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, fmt::format("PROBLEM: snapshot #3: folder '': blob {} is not in the index\n", short_hex(root)) +
                       counts(5, 5, false) + "PROBLEMS FOUND\n");
}

TEST_F(Maintenance, SegmentCutInItsThirdEntry) {
  const auto entries = segment_entries(0);
  ASSERT_GE(entries.size(), 4u);
  auto record = repo::encode_index_segment(entries);
  // Keeps the first 4 bytes, two whole entries and 10 bytes of the third.
  record.resize(4 + 2 * repo::kIndexEntrySize + 10);
  replace_segment(0, record);
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  // The truncation problem is reported first.
  EXPECT_EQ(o.out.rfind("PROBLEM: archive metadata is truncated\n", 0), 0u) << o.out;
  // the first two entries still place their blobs (unless a dropped entry of
  // the other kind shares the id: an empty folder's tree and a file of zeros)
  const auto dropped = [&](const Id& id) {
    return std::any_of(entries.begin() + 2, entries.end(), [&](const auto& e) { return e.id == id; });
  };
  for (int i = 0; i < 2; ++i)
    if (!dropped(entries[i].id)) EXPECT_EQ(o.out.find(short_hex(entries[i].id)), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PROBLEMS FOUND\n"), std::string::npos);
}

TEST_F(Maintenance, UnreadableSnapshotObject) {
  // A changed byte at offset 50 of snapshot #2's object. The check then counts 4 snapshots, and
  // snapshot #2's root tree, used by no other snapshot, shows up as one unused indexed blob.
  const std::string path = repo + "/snapshots/" + repo::hex(base->snapshot_ids[1]);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(50);
  f.put('\x55');
  f.close();
  const auto o = run({"check", repo});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            fmt::format("PROBLEM: snapshot {} is damaged or was modified\n", short_hex(base->snapshot_ids[1])) +
                counts(4, 5, false) +
                "1 indexed blob(s) are used by no snapshot and 0 pack file(s) are listed by no index (left by "
                "interrupted backups; harmless, and prune will reclaim them)\nPROBLEMS FOUND\n");
}

TEST_F(Maintenance, FlippedPackByteNeedsReadData) {
  // Plants a verified record for snapshot 3 before the damage, to show that a failing --read-data
  // check leaves it as it was.
  ASSERT_TRUE(
      repo::write_state_file(state + "/verified-" + repo::hex(open().id()), repo::encode_verified(3, 1700000000)).ok());
  const std::string before = slurp(verified_file());
  {
    // Flips the low bit of the byte at offset 1000 of data_pack.
    std::fstream f(pack_file(repo, base->data_pack), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    const char c = static_cast<char>(f.get());
    f.seekp(1000);
    f.put(static_cast<char>(c ^ 1));
  }
  // A plain check does not decrypt blobs, so the flipped byte passes unnoticed until --read-data.
  EXPECT_EQ(run({"check", repo}).status, 0);
  const auto o = run({"check", repo, "--read-data"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(fmt::format("PROBLEM: pack {} is damaged or was modified\n5 snapshot\\(s\\), 5 index "
                                    "segment\\(s\\), {} pack\\(s\\), [0-9]+ blobs decrypted and verified\n"
                                    "PROBLEMS FOUND\n",
                                    short_hex(base->data_pack), base->packs))))
      << o.out;
  EXPECT_EQ(slurp(verified_file()), before);
}

TEST_F(Maintenance, DataKindIndexedAtATreePlace) {
  // an index naming (kind 1, X) exactly where the empty folder's tree X lies
  const Id empty_tree = [&] {
    auto r = open();
    const auto index = r.index().value();
    const repo::BlobSource src{r.storage(), index, r.keys().data, r.keys().id};
    const auto root = repo::read_tree(src, r.find_snapshot("1").value().tree).value();
    return std::find_if(root.begin(), root.end(), [](const auto& e) { return e.name == "empty"; })->subtree;
  }();
  // run 1's segment points the zeros file's chunk (kind 1, X) at the tree
  auto entries = segment_entries(0);
  const auto at = [&](std::uint8_t kind) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.id == empty_tree && e.location.kind == kind; });
  };
  const auto data = at(1), tree = at(2);
  ASSERT_NE(data, entries.end());
  ASSERT_NE(tree, entries.end());
  // The data entry now points at the tree's bytes but keeps kind 1, and --read-data must reject
  // it.
  data->location = tree->location;
  data->location.kind = 1;
  replace_segment(0, repo::encode_index_segment(entries));
  const auto o = run({"check", repo, "--read-data"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find(fmt::format("PROBLEM: index entry for blob {} is damaged or was modified\n",
                                   short_hex(empty_tree))),
            std::string::npos)
      << o.out;
  // With a problem found, the check prints no verified-recoverable line.
  EXPECT_EQ(o.out.find("verified recoverable"), std::string::npos);
  // the file's data is lost, and the drill says so
  const auto d = run({"drill", repo, "1", "--full"});
  EXPECT_EQ(d.status, 1);
  // The zeros file's chunk is now unreadable, so a full drill of snapshot #1 fails on zeros.
  EXPECT_NE(d.out.find("failed: zeros: pack "), std::string::npos) << d.out;
}

TEST_F(Maintenance, DrillSamplesAndRecords) {
  const auto first = run({"drill", repo, "--sample", "3", "--seed", "42"});
  EXPECT_EQ(first.status, 0) << first.err;
  const auto line1 = repo::drill::decode_last_drill(slurp(drill_file()));
  const auto second = run({"drill", repo, "--sample", "3", "--seed", "42"});
  const auto line2 = repo::drill::decode_last_drill(slurp(drill_file()));
  ASSERT_TRUE(line1 && line2);
  // The same seed and sample size read the same files. The outputs are compared only up to ", in
  // ", because the elapsed time differs.
  EXPECT_EQ(line1->bytes, line2->bytes);
  EXPECT_EQ(line1->files, 3u);
  EXPECT_FALSE(line1->full);
  EXPECT_EQ(first.out.substr(0, first.out.find(", in ")), second.out.substr(0, second.out.find(", in ")));

  // A sample of 0 reads none of the 7 files. With no --seed a seed is still printed, and the \1
  // backreference checks that both numbers in the line match.
  const auto none = run({"drill", repo, "--sample", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.rfind("snapshot #5: read back 0 of 7 file(s) (sampled), 0 B, in ", 0), 0u) << none.out;
  EXPECT_TRUE(std::regex_search(none.out, std::regex("\nseed ([0-9]+) \\(repeat with --seed \\1 to read")));
  auto rec = repo::drill::decode_last_drill(slurp(drill_file()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->files, 0u);
  EXPECT_EQ(rec->bytes, 0u);

  // Snapshot #2 has 4 files (a, a2, zeros, big), so a sample of 1000 reads all 4. A sampled drill
  // still writes no verified record.
  const auto all = run({"drill", repo, "2", "--sample", "1000"});
  EXPECT_EQ(all.out.rfind("snapshot #2: read back 4 of 4 file(s) (sampled)", 0), 0u) << all.out;
  EXPECT_NE(slurp(drill_file()).find(" sample 4 "), std::string::npos);
  EXPECT_EQ(verified_file(), "");

  // full drills move the verified record only forward
  ASSERT_EQ(run({"drill", repo, "--full"}).status, 0);
  // The drill record starts with the drilled snapshot number.
  EXPECT_EQ(slurp(drill_file()).rfind("5 ", 0), 0u);
  const std::string five = slurp(verified_file());
  ASSERT_EQ(five.size(), 16u);
  // Low byte of the little-endian snapshot number.
  EXPECT_EQ(five[0], 5);
  ASSERT_EQ(run({"drill", repo, "3", "--full"}).status, 0);
  EXPECT_EQ(slurp(drill_file()).rfind("3 ", 0), 0u);
  // A full drill of the older snapshot #3 leaves the record at 5.
  EXPECT_EQ(slurp(verified_file()), five);
  // Rewrites the record as snapshot 5 with a second value of 1. A full drill of #5 must write it
  // again with other contents.
  ASSERT_TRUE(repo::write_state_file(verified_file(), repo::encode_verified(5, 1)).ok());
  ASSERT_EQ(run({"drill", repo, "5", "--full"}).status, 0);
  const std::string again = slurp(verified_file());
  EXPECT_EQ(again[0], 5);
  const auto old = repo::encode_verified(5, 1);
  EXPECT_NE(again, std::string(old.begin(), old.end()));
}

TEST_F(Maintenance, ProtectAndUnprotect) {
  for (int i = 0; i < 2; ++i) {
    // Protecting twice succeeds both times with the same message.
    const auto p = run({"protect", repo, "latest"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "snapshot #5 is protected\n");
  }
  const std::string pin = repo + "/pins/" + repo::hex(base->snapshot_ids[4]);
  // A pin is an empty file named by the snapshot id in hex.
  EXPECT_EQ(fs::file_size(pin), 0u);
  // Unprotecting snapshot #2, which has no pin, still reports success.
  const auto u = run({"unprotect", repo, "2"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "snapshot #2 is no longer protected\n");

  // a pin with content counts; names that are not 64 hex digits do not
  std::ofstream(repo + "/pins/" + repo::hex(base->snapshot_ids[2])) << "anything";
  // Names of 63 and 65 hex digits must not count as pins.
  std::ofstream(repo + "/pins/" + repo::hex(base->snapshot_ids[0]).substr(0, 63)) << "";
  std::ofstream(repo + "/pins/" + repo::hex(base->snapshot_ids[0]) + "0") << "";
  const auto list = run({"list", repo});
  EXPECT_EQ(list.status, 0);
  const auto lines = [&](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
  }(list.out);
  ASSERT_GE(lines.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(lines[i].ends_with("  [protected]"), i == 2 || i == 4) << lines[i];
  const auto json = run({"list", repo, "--json"});
  std::size_t trues = 0;
  // Counts each occurrence of "protected":true in the JSON listing.
  for (std::size_t at = 0; (at = json.out.find("\"protected\":true", at)) != std::string::npos; ++at) ++trues;
  EXPECT_EQ(trues, 2u) << json.out;

  // A snapshot number that does not exist gives status 1 and this error.
  const auto nosuch = run({"protect", repo, "99"});
  EXPECT_EQ(nosuch.status, 1);
  EXPECT_EQ(nosuch.err, "error: no snapshot '99'\n");
}

}  // namespace
}  // namespace backup
