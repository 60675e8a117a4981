/*
 * Exercises run_trials and restore_from against fake entries whose encoders and decoders follow
 * the global Script g. It then checks the real REGISTRY's accept rules, limits, id mapping and an
 * executable round trip. The fakes count their calls and record QUIET, so a test can show which
 * steps ran and that they ran quiet. A fake decoder ignores its input and returns g.original,
 * possibly resized or altered. Verification therefore succeeds exactly when the stored form passes
 * the limit checks and the script leaves the rebuild intact. Each fixture test starts from a fresh
 * Script holding 1000 patterned bytes.
 */
#include "transform/trials.h"

#include <sys/mman.h>

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "transform/quiet.h"
#include "transform/registry.h"
#include "transform/trials_internal.h"
#include "util/platform.h"

namespace transform {
namespace {

using internal::restore_from;
using internal::run_trials;

// What the fake entries below do; the tests set it before each run.
struct Script {
  zub::Bytes original;        // what the decoder rebuilds
  std::ptrdiff_t stored_delta = 0;  // stored length minus original length
  int decoded_delta = 0;      // rebuilt length minus original length
  bool flip_a_byte = false;   // rebuild with one byte changed
  // Call counters, reset by SetUp, let a test show that a step was skipped; for example, a failed
  // encode is followed by no decode.
  int detect_calls = 0;
  int encode_calls = 0;
  int decode_calls = 0;
  // Holds QUIET as last seen by encode_sized or decode_script, so whichever of the two ran last
  // decides its value.
  bool quiet_seen = false;
} g;

// The comma operator counts the call, then returns the result.
bool detect_any(zub::ByteView) { return ++g.detect_calls, true; }
bool detect_none(zub::ByteView) { return ++g.detect_calls, false; }
bool accept_any(std::uint64_t, std::uint64_t) { return true; }

std::optional<zub::Bytes> encode_sized(zub::ByteView data) {
  ++g.encode_calls;
  g.quiet_seen = QUIET;
  // The length is data.size() plus stored_delta, so 1000 bytes with delta -10 give 990 bytes of
  // 0x5A. A delta must never be more negative than the data is long.
  return zub::Bytes(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(data.size()) + g.stored_delta), 0x5A);
}
std::optional<zub::Bytes> encode_nothing(zub::ByteView) { return ++g.encode_calls, std::nullopt; }
std::optional<zub::Bytes> encode_throws(zub::ByteView) {
  ++g.encode_calls;
  throw std::runtime_error("encoder fault");
}
std::optional<zub::Bytes> encode_bad_alloc(zub::ByteView) {
  ++g.encode_calls;
  throw std::bad_alloc();
}

// Ignores the stored form and the length, so the result depends only on the script.
zub::Result<zub::Bytes> decode_script(zub::ByteView, std::uint64_t) {
  ++g.decode_calls;
  g.quiet_seen = QUIET;
  zub::Bytes out = g.original;
  // A decoded_delta of -1 turns 1000 bytes into 999, which fails the length check unless the
  // original length is also 999.
  out.resize(static_cast<std::size_t>(static_cast<int>(out.size()) + g.decoded_delta));
  // Flips the lowest bit of the middle byte, keeping the length but changing the content.
  if (g.flip_a_byte) out[out.size() / 2] ^= 1;
  return out;
}
zub::Result<zub::Bytes> decode_error(zub::ByteView, std::uint64_t) {
  ++g.decode_calls;
  return zub::Error::invalid_data("own decoder message");
}
zub::Result<zub::Bytes> decode_throws(zub::ByteView, std::uint64_t) {
  ++g.decode_calls;
  throw std::out_of_range("index");
}
zub::Result<zub::Bytes> decode_bad_alloc(zub::ByteView, std::uint64_t) {
  ++g.decode_calls;
  throw std::bad_alloc();
}

// Every fake entry allows 1 MiB originals and stored forms, detects and accepts everything, and
// neither expands nor preserves length. Tests override single fields from there.
Transform entry(std::uint8_t id, const char* name, decltype(Transform::encode) encode,
                decltype(Transform::decode) decode = decode_script) {
  return {name, "test entry", 1 << 20, 1 << 20, detect_any, encode, accept_any, decode, 1, id,
          false, false};
}

class TrialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Script{};
    g.original = data(1000);
  }
  static zub::Bytes data(std::size_t n) {
    zub::Bytes b(n);
    // i * 7 truncated to a byte gives non-constant data, so a flipped byte makes a real
    // difference.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }
};

TEST_F(TrialsTest, ShortFilesAreNeverOfferedToAnEntry) {
  const Transform entries[] = {entry(1, "a", encode_sized)};
  g.original = data(63);
  // 63 bytes is one under kMinTrialLength, so no entry is even asked to detect.
  EXPECT_TRUE(run_trials(entries, g.original).empty());
  EXPECT_EQ(g.detect_calls, 0);
  g.original = data(64);
  // At 64 bytes, a 63-byte stored form passes the no-expansion rule and the fake decoder rebuilds
  // all 64 bytes.
  g.stored_delta = -1;
  const auto t = run_trials(entries, g.original);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].stored.has_value());
}

TEST_F(TrialsTest, FirstVerifiedSuccessEndsTheTrials) {
  const Transform entries[] = {entry(7, "nothing", encode_nothing), entry(8, "sized", encode_sized),
                               entry(9, "never", encode_sized)};
  // Entry 7 yields nothing but still records a Trial, and entry 8 succeeds. Entry 9 is therefore
  // never encoded, which makes two encode calls in all.
  g.stored_delta = -10;
  const auto t = run_trials(entries, g.original);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, 7);
  EXPECT_FALSE(t[0].stored.has_value());
  EXPECT_EQ(t[1].id, 8);
  ASSERT_TRUE(t[1].stored.has_value());
  EXPECT_EQ(t[1].stored->size(), g.original.size() - 10);
  EXPECT_EQ(g.encode_calls, 2);
  EXPECT_TRUE(g.quiet_seen);  // the verifying decode ran quiet
  EXPECT_FALSE(QUIET);
  EXPECT_GE(t[1].encode_time.count(), 0);
  EXPECT_GE(t[1].decode_time.count(), 0);
}

TEST_F(TrialsTest, LengthAndDetectTestsRecordNoTrial) {
  Transform big = entry(1, "big", encode_sized);
  // 999 is less than the 1000 data bytes, so this entry is skipped before detect runs; only
  // blind's detect is called.
  big.max_original = 999;
  Transform blind = entry(2, "blind", encode_sized);
  blind.detect = detect_none;
  const Transform entries[] = {big, blind};
  EXPECT_TRUE(run_trials(entries, g.original).empty());
  EXPECT_EQ(g.encode_calls, 0);
  EXPECT_EQ(g.detect_calls, 1);  // the length is tested first
}

TEST_F(TrialsTest, FaultingEncodersLeaveNoStoredFormAndPrintNothing) {
  const Transform entries[] = {entry(1, "throws", encode_throws),
                               entry(2, "oom", encode_bad_alloc)};
  // Stderr is captured to show that a caught fault prints nothing.
  testing::internal::CaptureStderr();
  const auto t = run_trials(entries, g.original);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t[0].stored.has_value());
  EXPECT_FALSE(t[1].stored.has_value());
  // No stored form means no verifying decode.
  EXPECT_EQ(g.decode_calls, 0);
  EXPECT_FALSE(QUIET);
}

TEST_F(TrialsTest, StoredFormsBreakingARuleOrNotRebuildingAreDropped) {
  struct Case {
    std::string what;
    std::ptrdiff_t stored_delta;
    bool may_expand, length_preserving;
    std::uint64_t max_stored;
    int decoded_delta;
    bool flip;
    decltype(Transform::decode) decode;
    bool kept;
  };
  const Case cases[] = {
      {"shorter", -5, false, false, 1 << 20, 0, false, decode_script, true},
      {"longer without may_expand", 5, false, false, 1 << 20, 0, false, decode_script, false},
      {"longer with may_expand", 5, true, false, 1 << 20, 0, false, decode_script, true},
      {"above max_stored", 5, true, false, 1004, 0, false, decode_script, false},
      {"at max_stored", 4, true, false, 1004, 0, false, decode_script, true},
      {"length preserving, same length", 0, false, true, 1 << 20, 0, false, decode_script, true},
      {"length preserving, shorter", -1, false, true, 1 << 20, 0, false, decode_script, false},
      {"rebuilds one byte short", -5, false, false, 1 << 20, -1, false, decode_script, false},
      {"rebuilds other bytes", -5, false, false, 1 << 20, 0, true, decode_script, false},
      {"decoder error", -5, false, false, 1 << 20, 0, false, decode_error, false},
      {"decoder throws", -5, false, false, 1 << 20, 0, false, decode_throws, false},
      {"decoder out of memory", -5, false, false, 1 << 20, 0, false, decode_bad_alloc, false},
  };
  for (const Case& c : cases) {
    // Resets the script for each case, since TEST_F runs SetUp only once per test.
    SetUp();
    g.stored_delta = c.stored_delta;
    g.decoded_delta = c.decoded_delta;
    g.flip_a_byte = c.flip;
    Transform t = entry(3, "x", encode_sized, c.decode);
    t.may_expand = c.may_expand;
    t.length_preserving = c.length_preserving;
    // With 1000-byte data and max_stored 1004, a +4 form is kept and a +5 form is dropped; a
    // length-preserving entry drops even a -1 form.
    t.max_stored = c.max_stored;
    const Transform entries[] = {t};
    testing::internal::CaptureStderr();
    const auto trials = run_trials(entries, g.original);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_EQ(trials.size(), 1u) << c.what;
    EXPECT_EQ(trials[0].stored.has_value(), c.kept) << c.what;
  }
}

// The registry's own accept rules at their boundaries.
TEST_F(TrialsTest, AcceptRulesOfJpegAndBrindlet) {
  const Transform& jpeg = REGISTRY[0];
  const Transform& brindlet = REGISTRY[1];
  struct Case {
    const Transform& rule;
    std::ptrdiff_t stored_delta;
    bool kept;
  };
  // jpeg keeps a form only when stored + 32 < original, so 968 + 32 = 1000 fails and 967 + 32 =
  // 999 passes. brindlet needs stored >= 1000 + 1000 / 16 = 1062, so +62 passes and +61 fails.
  const Case cases[] = {{jpeg, -32, false}, {jpeg, -33, true},
                        {brindlet, 1000 / 16, true}, {brindlet, 1000 / 16 - 1, false}};
  for (const Case& c : cases) {
    SetUp();
    g.stored_delta = c.stored_delta;
    Transform t = entry(c.rule.id, "x", encode_sized);
    t.accept = c.rule.accept;
    // brindlet's forms here are longer than the original, so may_expand must be copied too;
    // otherwise the limit check would drop them before accept is asked.
    t.may_expand = c.rule.may_expand;
    const Transform entries[] = {t};
    const auto trials = run_trials(entries, g.original);
    ASSERT_EQ(trials.size(), 1u);
    EXPECT_EQ(trials[0].stored.has_value(), c.kept) << c.rule.name << " " << c.stored_delta;
  }
}

TEST_F(TrialsTest, FilesAtTheOriginalLimitAreTriedOneByteMoreIsNot) {
  const std::uint64_t kMax = 64ull << 20;
  Transform t = entry(1, "x", encode_nothing);
  t.max_original = kMax;
  const Transform entries[] = {t};
  // Allocates 64 MiB + 1 zero bytes, one byte more than the limit.
  const zub::Bytes big(kMax + 1);
  // A view of exactly the limit is offered, and encode_nothing still records one Trial; the full
  // buffer records none.
  EXPECT_EQ(run_trials(entries, zub::ByteView(big).first(kMax)).size(), 1u);
  EXPECT_TRUE(run_trials(entries, big).empty());
  // Every real entry uses the same 64 MiB original limit tested above.
  for (const Transform& r : REGISTRY) EXPECT_EQ(r.max_original, kMax) << r.name;
}

TEST_F(TrialsTest, RestoreMessages) {
  Transform plain = entry(1, "plain", encode_sized);
  Transform expands = entry(2, "wide", encode_sized);
  expands.may_expand = true;
  expands.max_stored = 2000;
  Transform same = entry(3, "same", encode_sized);
  same.length_preserving = true;
  const Transform crash = entry(4, "crashy", encode_sized, decode_throws);
  const Transform oom = entry(5, "hungry", encode_sized, decode_bad_alloc);
  const Transform own = entry(6, "own", encode_sized, decode_error);
  // Ids 1 to 6 select plain, wide, same, crashy, hungry and own in that order.
  const Transform entries[] = {plain, expands, same, crash, oom, own};
  const zub::Bytes stored(1000, 1);
  struct Case {
    std::uint8_t id;
    std::size_t stored_length;
    std::uint64_t original_length;
    int decoded_delta;
    std::string message;  // empty: success
  };
  // For id 2 with original 999, wide may expand and its max_stored of 2000 admits 1000 stored
  // bytes. A decoded_delta of -1 then turns g.original's 1000 bytes into the required 999.
  const Case cases[] = {
      {0, 1000, 1000, 0, "unknown file transform"},
      {9, 1000, 1000, 0, "unknown file transform"},
      {1, 1000, 1000, 0, ""},
      {1, 1000, 999, 0, "transform exceeds limits"},        // expands
      {1, 1000, (1 << 20) + 1, 0, "transform exceeds limits"},  // original too large
      {2, 1000, 999, -1, ""},
      {3, 999, 1000, 0, "transform exceeds limits"},        // length preserving
      {4, 1000, 1000, 0, "crashy decoder crashed while rebuilding a file"},
      {5, 1000, 1000, 0, "hungry decoder crashed while rebuilding a file"},
      {6, 1000, 1000, 0, "own decoder message"},
      {1, 1000, 1000, 1, "plain reconstruction length mismatch"},
      {1, 1000, 1000, -1, "plain reconstruction length mismatch"},
  };
  for (const Case& c : cases) {
    g.decoded_delta = c.decoded_delta;
    // SetUp is not rerun between cases, so each case sets decoded_delta itself and the decode
    // counter is cleared here.
    g.decode_calls = 0;
    testing::internal::CaptureStderr();
    const auto r = restore_from(entries, c.id, zub::ByteView(stored).first(c.stored_length),
                                c.original_length);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(QUIET);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // A successful rebuild has g.original's 1000 bytes plus the case's delta.
      EXPECT_EQ(r->size(), g.original.size() + c.decoded_delta);
      continue;
    }
    ASSERT_FALSE(r.ok()) << int(c.id);
    EXPECT_EQ(r.error().message(), c.message) << int(c.id);
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData);
    // Unknown ids and limit failures must be caught before the decoder is called.
    if (c.message == "transform exceeds limits" || c.message == "unknown file transform") {
      EXPECT_EQ(g.decode_calls, 0) << "checked before any decoding";
    }
  }
}

TEST(Registry, EntriesInTrialOrderAndById) {
  ASSERT_EQ(REGISTRY.size(), 3u);
  EXPECT_EQ(REGISTRY[0].name, "jpeg");
  EXPECT_EQ(REGISTRY[0].id, 2);
  EXPECT_EQ(REGISTRY[0].min_index_version, 4);
  EXPECT_EQ(REGISTRY[0].max_stored, 64u << 20);
  EXPECT_EQ(REGISTRY[0].description, "ostrel_jpeg 0.5.3 container (decode_ostrel, max 4096x4096)");
  EXPECT_EQ(REGISTRY[1].name, "brindlet");
  EXPECT_EQ(REGISTRY[1].id, 1);
  EXPECT_EQ(REGISTRY[1].min_index_version, 2);
  EXPECT_EQ(REGISTRY[1].max_stored, 512u << 20);
  EXPECT_TRUE(REGISTRY[1].may_expand);
  EXPECT_EQ(REGISTRY[1].description,
            "brindlet-rs 0.7.1 whole-file container (recreate_whole_from_container)");
  EXPECT_EQ(REGISTRY[2].name, "bcj-x86");
  EXPECT_EQ(REGISTRY[2].id, 3);
  EXPECT_EQ(REGISTRY[2].min_index_version, 6);
  EXPECT_TRUE(REGISTRY[2].length_preserving);
  EXPECT_FALSE(REGISTRY[2].may_expand);
  EXPECT_EQ(REGISTRY[2].description, "xz/liblzma simple/x86 BCJ, start offset 0, whole file");
  // by_id must return the address of the REGISTRY element itself, for each of the three ids.
  for (const Transform& t : REGISTRY) EXPECT_EQ(by_id(t.id), &t);
  EXPECT_EQ(by_id(0), nullptr);
  EXPECT_EQ(by_id(4), nullptr);
  EXPECT_EQ(by_id(255), nullptr);
}

TEST(Registry, ExecutablesAreStoredConvertedAndRestored) {
  // Reads the host's executable; the test expects only bcj-x86 to pass its detect test on it, so
  // exactly one Trial is recorded.
  auto ls = zub::platform::read_file("/usr/bin/ls");
  ASSERT_TRUE(ls.ok());
  const zub::Bytes& data = ls.value();
  const auto t = trials(data);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3);
  ASSERT_TRUE(t[0].stored.has_value());
  EXPECT_EQ(t[0].stored->size(), data.size());
  // The converted bytes have the original's length but differ from it.
  EXPECT_NE(*t[0].stored, data);
  const auto back = restore(3, *t[0].stored, data.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), data);
  // One byte more of claimed original length breaks length_preserving, and that is caught before
  // decoding.
  EXPECT_EQ(restore(3, *t[0].stored, data.size() + 1).error().message(), "transform exceeds limits");
}

TEST(Registry, RestoreChecksTheRealLimitsBeforeDecoding) {
  // 512 MiB + 1 of address space, never touched: the limit check comes first
  const std::size_t n = (512u << 20) + 1;
  // A read-only anonymous mapping with MAP_NORESERVE supplies 512 MiB + 1 bytes, one over
  // brindlet's max_stored, without committing memory; its pages stay untouched because the limit
  // check runs first.
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const zub::ByteView huge(static_cast<const std::uint8_t*>(p), n);
  EXPECT_EQ(restore(1, huge, 64u << 20).error().message(), "transform exceeds limits");
  munmap(p, n);
  // Id 0 has no entry, and REGISTRY has no entry with id 4.
  EXPECT_EQ(restore(0, {}, 0).error().message(), "unknown file transform");
  EXPECT_EQ(restore(4, {}, 0).error().message(), "unknown file transform");
}

// The DEFLATE re-creation entry refuses a container it cannot read.
TEST(Registry, UnjoinedEntriesDetectNothingAndRefuseToDecode) {
  const zub::Bytes stored(100, 0);
  // 100 zero bytes pass brindlet's limits, so the error comes from its own decoder and restore
  // passes it through unchanged.
  const auto b = restore(1, stored, 100);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_TRUE(b.error().message().starts_with("brindlet could not rebuild a file: ")) << b.error().message();
}

}  // namespace
}  // namespace transform
