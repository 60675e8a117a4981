/*
 * Tests model-family packing on safetensors files built in memory from nlohmann::json headers and
 * deterministic, weight-like data, with members made by flipping bytes of a base. Whole runs go
 * through pack_to_file or append_to_file. The index is then checked for shared chunks, delta
 * recipes and bases, and extraction and an outside Python reader must both restore every file. Two
 * tests drive pack_model directly on a Builder made from Rig, to reach a base-file change and the
 * skip check.
 */
#include "pack/model_family.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "extract/archive_extract.h"
#include "pack/append.h"
#include "pack/pipeline.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "walk/testing.h"
#include "weights/stored_piece.h"

namespace pack {
namespace {

using testing::TempDir;
using zub::Bytes;
namespace platform = zub::platform;

struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  Bytes data;
};

// A safetensors file: the tensors' data back to back in the given order.
Bytes safetensors(const std::vector<TensorSpec>& tensors, bool metadata = true) {
  nlohmann::json header = nlohmann::json::object();
  if (metadata) header["__metadata__"] = {{"format", "pt"}};
  std::uint64_t at = 0;
  for (const auto& t : tensors) {
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {at, at + t.data.size()}}};
    at += t.data.size();
  }
  const std::string text = header.dump();
  Bytes out;
  zub::put_le<std::uint64_t>(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  for (const auto& t : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

// Weight-like values: small floats around zero, narrow exponents.
Bytes weights_of(const std::string& dtype, std::size_t count, std::uint64_t seed) {
  // A xorshift generator seeded from `seed`, so equal seeds give equal bytes, and the +1 makes
  // seed 0 start from a nonzero state.
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&] {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  };
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    // next() % 1000000 is mapped to [0,1), shifted and scaled, giving values in [-0.1, 0.1).
    const float f = (static_cast<float>(next() % 1000000) / 1e6f - 0.5f) * 0.2f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if (dtype == "F32") {
      zub::put_le<std::uint32_t>(out, bits);
    } else if (dtype == "BF16") {
      // BF16 keeps the top 16 bits of the F32 pattern: sign, full exponent and 7 mantissa bits.
      zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(bits >> 16));
    } else if (dtype == "F16") {  // quantized: four mantissa bits
      const std::uint64_t r = next();
      // The sign comes from bit 0 of r and the exponent field from 8 plus 0..5. Only mantissa bits
      // 6..9 come from r, so the low six bits are always zero.
      zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(((r & 1) << 15) | ((8 + (r >> 1) % 6) << 10) | ((r >> 8) & 0x3C0)));
    } else {
      // Any other dtype, such as I32, gets small integers below 50.
      zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(next() % 50));
    }
  }
  return out;
}

// A small fine-tuning step: the low byte of every `every`-th element moves.
Bytes perturbed(Bytes data, std::size_t width, std::size_t every, std::uint8_t by) {
  // Little-endian elements put their low byte first, so XOR-ing data[i] changes the low byte. With
  // width 4 and every 61, elements 0, 61, 122 and so on change; a `by` of 0 changes nothing.
  for (std::size_t i = 0; i + width <= data.size(); i += width * every) data[i] ^= by;
  return data;
}

std::vector<TensorSpec> family_base() {
  return {
      {"layer.0.weight", "F32", {300, 256}, weights_of("F32", 300 * 256, 1)},     // two pieces
      {"layer.1.weight", "BF16", {512, 300}, weights_of("BF16", 512 * 300, 2)},   // two pieces
      {"embed", "F16", {100, 100}, weights_of("F16", 100 * 100, 3)},
      {"steps", "I32", {64}, weights_of("I32", 64, 4)},
  };
}

// The same family member after a training step.
std::vector<TensorSpec> family_member(std::uint8_t step) {
  auto t = family_base();
  // Only the first two tensors change, so embed and steps are identical in every member and are
  // found again by digest.
  t[0].data = perturbed(t[0].data, 4, 61, step);
  t[1].data = perturbed(t[1].data, 2, 53, step);
  return t;
}

Options model_options() {
  Options o = Options::make(kFast, 2);
  o.model_family = true;
  return o;
}

const format::FileEntry& entry_named(const format::Index& index, const std::string& name) {
  // It throws rather than asserting, because an ASSERT cannot be used in a function that returns a
  // reference.
  for (const auto* e : index.last_list())
    if (e->name == name) return *e;
  throw std::runtime_error("no entry " + name);
}

// Extracts the archive and compares every regular input file with its copy.
void expect_restores(const std::string& archive_path, const std::string& root, const TempDir& dir) {
  auto archive = Archive::open(archive_path);
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  const std::string out = dir / "out";
  auto counts = extract_selected(*archive, std::nullopt, out, 2, {});
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->failed, 0u);
  auto inputs = collect(root);
  ASSERT_TRUE(inputs.ok());
  for (const auto& in : *inputs) {
    // Only regular files are compared; directories and other kinds in the input are skipped.
    if (in.kind != format::kRegular) continue;
    EXPECT_EQ(*platform::read_file(out + "/" + in.name), *platform::read_file(in.path)) << in.name;
  }
}

// The outside reader (Python, zstd, xz, b3sum) rebuilds every file, undoing the
// layouts and deltas itself, and checks its digest.
void expect_outside_reader_agrees(const std::string& archive_path) {
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  // The script lives in the testdata directory beside this file, and stderr is merged so its
  // messages appear in the failure text.
  const std::string cmd = "python3 " + here + "/testdata/read_archive.py " + archive_path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // pclose gives the script's exit status, which is 0 only when it rebuilt and verified every
  // file.
  EXPECT_EQ(::pclose(p), 0) << text;
}

TEST(ModelFamily, MembersAreStoredAsDeltasOfTheFirstAndRestoreBitExact) {
  TempDir dir;
  const std::string root = dir / "fam";
  testing::make_dir(root);
  // walk order: by lower-case extension, then base name
  testing::write_bytes(root + "/a.safetensors", safetensors(family_base()));
  testing::write_bytes(root + "/b.safetensors", safetensors(family_member(1)));
  testing::write_bytes(root + "/c.safetensors", safetensors(family_member(2)));
  // d has the same bytes as a, so every chunk is found again and its chunk list equals a's.
  testing::write_bytes(root + "/d.safetensors", safetensors(family_base()));  // a again
  auto inputs = collect(root);
  ASSERT_TRUE(inputs.ok());
  auto stats = pack_to_file(*inputs, model_options(), dir / "m.zub");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->models, 4u);
  EXPECT_GT(stats->plane_bytes, 0u);
  EXPECT_GT(stats->xor_delta_bytes, 0u);
  EXPECT_NE(stats->summary(kFast, 1.0).find("  models: 4 files, "), std::string::npos);

  auto archive = Archive::open(dir / "m.zub");
  ASSERT_TRUE(archive.ok());
  const auto& index = archive->index();
  const auto& a = entry_named(index, "a.safetensors");
  EXPECT_EQ(entry_named(index, "d.safetensors").chunks, a.chunks);
  std::uint64_t deltas = 0;
  for (const char* name : {"b.safetensors", "c.safetensors"}) {
    const auto& m = entry_named(index, name);
    ASSERT_EQ(m.chunks.size(), a.chunks.size()) << name;
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      if (m.chunks[i] == a.chunks[i]) continue;  // an unchanged piece is stored once
      // a changed piece is a delta on the first member's piece, never on b's
      const auto& c = index.chunks[m.chunks[i]];
      EXPECT_TRUE(c.recipe & weights::kXorRecipe) << name << " piece " << i;
      // The base is always a's chunk, because try_emplace never replaces the first base of a key
      // with b's piece.
      EXPECT_EQ(c.base, a.chunks[i]) << name << " piece " << i;
      deltas += c.length;
    }
  }
  // b and c use different steps, so their changed pieces differ, and the summed delta lengths must
  // match the statistic exactly.
  EXPECT_EQ(deltas, stats->xor_delta_bytes);
  // every layout was worth using somewhere, so the outside reader undoes each
  std::set<int> layouts;
  for (const auto& c : index.chunks) layouts.insert(c.recipe & 3);
  // Across all chunks every layout value 0 to 3 appears, so the outside reader exercises the
  // undoing of each.
  EXPECT_EQ(layouts, (std::set<int>{0, 1, 2, 3}));
  EXPECT_GT(deltas, 0u);
  expect_restores(dir / "m.zub", root, dir);
  expect_outside_reader_agrees(dir / "m.zub");
}

// Files that are named like models but are not, and models at the edges of the
// format, in one run.
TEST(ModelFamily, HostileHeadersPackAsPlainFilesAndEdgeModelsPack) {
  TempDir dir;
  const std::string root = dir / "in";
  testing::make_dir(root);
  const Bytes good = safetensors({{"w", "F32", {1000}, weights_of("F32", 1000, 9)}});
  // This overwrites the 8-byte length prefix of a valid file with `n`, little-endian, leaving the
  // rest of the file as it was.
  const auto with_length = [&](std::uint64_t n) {
    Bytes b = good;
    std::memset(b.data(), 0, 8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  Bytes not_brace = good;
  not_brace[8] = '[';
  Bytes gap = safetensors({{"w", "F32", {1000}, weights_of("F32", 1000, 9)}});
  gap.insert(gap.end(), {1, 2, 3, 4});  // data past the last tensor
  const auto hole = [] {
    const std::string text =
        R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[8],"data_offsets":[12,20]}})";
    Bytes b;
    zub::put_le<std::uint64_t>(b, text.size());
    b.insert(b.end(), text.begin(), text.end());
    b.resize(b.size() + 20, 5);
    return b;
  }();
  struct Case {
    const char* name;
    Bytes bytes;
    bool is_model;
  };
  // Only meta-only and zero-dim must count as models; zero-dim's mixed-case extension still
  // matches, while ".safetensors" has no extension at all.
  const std::vector<Case> cases = {
      {"length0.safetensors", with_length(0), false},
      {"length-huge.safetensors", with_length((16u << 20) + 1), false},
      {"length-past-end.safetensors", with_length(good.size()), false},
      {"brace.safetensors", not_brace, false},
      {"tail.safetensors", gap, false},
      {"hole.safetensors", hole, false},
      {"dtype.safetensors", safetensors({{"w", "F8", {4}, Bytes(4, 1)}}), false},
      {"meta-only.safetensors", safetensors({}), true},
      {"zero-dim.SafeTensors", safetensors({{"e", "F16", {0, 7}, {}}, {"w", "BF16", {3}, Bytes(6, 7)}}), true},
      {".safetensors", good, false},  // no extension: batched like any file
  };
  for (const auto& c : cases) testing::write_bytes(root + "/" + c.name, c.bytes);
  auto inputs = collect(root);
  ASSERT_TRUE(inputs.ok());
  auto stats = pack_to_file(*inputs, model_options(), dir / "m.zub");
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  std::uint64_t models = 0;
  for (const auto& c : cases) models += c.is_model;
  EXPECT_EQ(stats->models, models);
  auto archive = Archive::open(dir / "m.zub");
  ASSERT_TRUE(archive.ok());
  for (const auto& c : cases) {
    const auto& e = entry_named(archive->index(), c.name);
    EXPECT_EQ(e.size, c.bytes.size()) << c.name;
    // Every entry keeps its full size, and on these small inputs all chunks, including the
    // models', carry recipe 0.
    for (const auto id : e.chunks) EXPECT_EQ(archive->index().chunks[id].recipe, 0) << c.name;
  }
  // a header-only model is its header chunks alone
  const auto& meta = entry_named(archive->index(), "meta-only.safetensors");
  std::uint64_t covered = 0;
  for (const auto id : meta.chunks) covered += archive->index().chunks[id].length;
  // A model without tensors has only header chunks, and they must cover the whole file.
  EXPECT_EQ(covered, meta.size);
  expect_restores(dir / "m.zub", root, dir);
}

TEST(ModelFamily, TheSwitchDecidesAndModelsAreNeverReusedByName) {
  TempDir dir;
  const std::string root = dir / "in";
  testing::make_dir(root);
  testing::write_bytes(root + "/m.safetensors", safetensors(family_base()));
  auto inputs = collect(root);
  ASSERT_TRUE(inputs.ok());
  Options plain = model_options();
  plain.model_family = false;
  auto first = append_to_file(*inputs, plain, dir / "m.zub");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->models, 0u);
  auto again = append_to_file(*inputs, plain, dir / "m.zub");
  ASSERT_TRUE(again.ok());
  // Without the switch, an unchanged file is recognised by the append and not read again.
  EXPECT_EQ(again->unchanged_files, 1u);
  // with the switch the file is read again, tensor by tensor: new pieces, as the
  // first snapshot was cut by content
  auto model = append_to_file(*inputs, model_options(), dir / "m.zub");
  ASSERT_TRUE(model.ok()) << model.error().message();
  EXPECT_EQ(model->unchanged_files, 0u);
  EXPECT_EQ(model->models, 1u);
  auto once_more = append_to_file(*inputs, model_options(), dir / "m.zub");
  ASSERT_TRUE(once_more.ok());
  EXPECT_EQ(once_more->unchanged_files, 0u);
  EXPECT_EQ(once_more->models, 1u);
  // The same pieces and header chunks come back on the second model run, so every byte of the file
  // is counted as a duplicate.
  EXPECT_EQ(once_more->duplicate_bytes, once_more->file_bytes);  // every piece and header chunk found again
  expect_restores(dir / "m.zub", root, dir);
}

struct Rig {
  // Rig holds the job channel and window that a Builder is made with, so pack_model can be driven
  // without a pipeline.
  Channel<Job> jobs{1000};
  Window window{1000};
  Builder make() { return Builder({}, jobs, window, 64u << 20, 0); }
};

InputFile input_for(const std::string& path, const std::string& name) {
  InputFile in;
  in.path = path;
  in.name = name;
  in.kind = format::kRegular;
  return in;
}

TEST(ModelFamily, ABaseFileChangedBeforeItsDeltaFailsTheRun) {
  TempDir dir;
  testing::write_bytes(dir / "a.safetensors", safetensors(family_base()));
  testing::write_bytes(dir / "b.safetensors", safetensors(family_member(1)));
  Rig rig;
  Builder b = rig.make();
  const InputFile a = input_for(dir / "a.safetensors", "a.safetensors");
  auto r = pack_model(b, a, 1 << 20);
  ASSERT_TRUE(r.ok() && *r);
  // same length, other weights
  testing::write_bytes(dir / "a.safetensors", safetensors(family_member(3)));
  r = pack_model(b, input_for(dir / "b.safetensors", "b.safetensors"), 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "model base changed while packing");
}

TEST(ModelFamily, TheArchiveBeingWrittenIsLeftOut) {
  TempDir dir;
  testing::write_bytes(dir / "a.safetensors", safetensors(family_base()));
  auto f = platform::File::open(dir / "a.safetensors", O_RDONLY);
  ASSERT_TRUE(f.ok());
  const auto st = *f->stat();
  Rig rig;
  Builder b = rig.make();
  // `skip` is a's own device and inode, so pack_model answers false and the builder stays empty.
  auto r = pack_model(b, input_for(dir / "a.safetensors", "a.safetensors"), 1 << 20, FileId{st.st_dev, st.st_ino});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(b.chunks.empty());
  EXPECT_TRUE(b.entries.empty());
}

}  // namespace
}  // namespace pack
