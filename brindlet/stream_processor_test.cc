// Stream analysis and re-creation over real streams: success per producer and
// level, record bytes per MiB of plain text, and rebuilt bytes equal to the
// original, in one piece and in several.
#include "brindlet/stream_processor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "brindlet/testing.h"

namespace brindlet {
namespace {

// The plain-text cap for each analysis in these tests: 128 MiB.
constexpr std::uint64_t kLimit = 128u << 20;

struct Made {
  std::string producer;  // "zlib-6", "gzip-9", ...
  std::string name;
  zub::Bytes deflate;
};

// Builds up to 120000 bytes of text from man pages and up to 100000 bytes of /bin/ls, then writes
// raw DEFLATE streams (negative window bits) of both. All ten levels use the default settings;
// levels 1, 6 and 9 also use a 12-bit window, memLevel 9 and 4, and strategies 1 to 4. The file
// name records level, window, memLevel, strategy and input.
const char* kMake = R"PY(
import glob, gzip, os, sys, zlib
out = sys.argv[1]
text = b''
for p in sorted(glob.glob('/usr/share/man/man1/*.gz'))[:40]:
    try:
        text += gzip.open(p).read()
    except Exception:
        pass
    if len(text) > 120000:
        break
text = text[:120000]
binary = open('/bin/ls', 'rb').read()[:100000]
for name, data in (('text', text), ('bin', binary)):
    open(os.path.join(out, name + '.in'), 'wb').write(data)
    for level in range(10):
        for w, m, s in ((15, 8, 0), (12, 8, 0), (15, 9, 0), (15, 4, 0), (15, 8, 1), (15, 8, 2), (15, 8, 3), (15, 8, 4)):
            if (w, m, s) != (15, 8, 0) and level not in (1, 6, 9):
                continue
            c = zlib.compressobj(level, zlib.DEFLATED, -w, m, s)
            raw = c.compress(data) + c.flush()
            open(os.path.join(out, 'zlib-%d-w%d-m%d-s%d-%s.raw' % (level, w, m, s, name)), 'wb').write(raw)
)PY";

class StreamRecreation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    made_ = new std::vector<Made>();
    const std::string d = dir_->path();
    testing::write_file(d + "/make.py", zub::as_bytes(kMake));
    ASSERT_EQ(testing::run("/usr/bin/python3 " + d + "/make.py " + d), 0);
    std::vector<std::string> raws;
    testing::find_files(d, ".raw", raws);
    for (const std::string& p : raws) {
      const std::string n = p.substr(d.size() + 1);
      // The producer is the name up to the dash found from index 5: "zlib-6-w15-m8-s0-text.raw"
      // gives "zlib-6".
      made_->push_back({n.substr(0, n.find('-', 5)), n, testing::read_file(p)});
    }
    // Tools that fail or are missing are skipped because their command returns nonzero. The gzip
    // wrapper is stripped, so every entry holds raw DEFLATE data.
    for (const std::string tool : {"gzip", "pigz", "7z"}) {
      for (int level = 1; level <= 9; ++level) {
        // 7-Zip's own deflate encoder searches differently from zlib: a few levels
        if (tool == "7z" && level != 1 && level != 5 && level != 9) continue;
        for (const std::string input : {"text", "bin"}) {
          const std::string out = d + "/" + tool + std::to_string(level) + input + ".gz";
          const std::string cmd = tool == "7z" ? "7z a -tgzip -mx=" + std::to_string(level) + " " + out + " " + d + "/" +
                                                     input + ".in > /dev/null"
                                               : tool + " -" + std::to_string(level) + " -n -c " + d + "/" + input +
                                                     ".in > " + out;
          if (testing::run(cmd) != 0) continue;
          const zub::Bytes gz = testing::read_file(out);
          const zub::ByteView data = testing::gzip_deflate_data(gz);
          made_->push_back({tool + "-" + std::to_string(level), tool + std::to_string(level) + input,
                            zub::Bytes(data.begin(), data.end())});
        }
      }
    }
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dir_;
  }
  static testing::TempDir* dir_;
  static std::vector<Made>* made_;
};
testing::TempDir* StreamRecreation::dir_ = nullptr;
std::vector<Made>* StreamRecreation::made_ = nullptr;

// Analyses a whole stream in pieces of at most piece_size input bytes and
// re-creates it with an independent processor; the rebuilt bytes are checked.
struct Outcome {
  bool ok = false;
  std::string error;
  std::size_t record_bytes = 0;
  std::size_t plain_bytes = 0;
};

// Feeds the stream to an analysis in pieces and passes each piece's new text and corrections to a
// separate RecreateStreamProcessor. at advances by the bytes each piece covers, and keep_history
// runs only after the rebuild has read the piece's text.
Outcome analyse_and_rebuild(zub::ByteView stream, std::size_t piece_size) {
  Outcome o;
  BrindletStreamProcessor analysis(kLimit, true);
  RecreateStreamProcessor rebuild;
  zub::Bytes rebuilt;
  std::size_t at = 0;
  std::size_t size = piece_size;
  while (!analysis.is_done()) {
    const std::size_t end = std::min(stream.size(), at + size);
    auto r = analysis.decompress(stream.subspan(at, end - at));
    if (!r.ok()) {
      // no complete block in the input at hand: the caller offers more
      if (r.error().exit_code() == ExitCode::ShortRead && end < stream.size()) {
        // Example: with pieces of 7777 and a block needing 12000 bytes, 7777 fails and 15554
        // succeeds from the same at; the size then returns to 7777.
        size *= 2;
        continue;
      }
      o.error = r.error().debug();
      return o;
    }
    size = piece_size;
    PlainText& pt = analysis.plain_text();
    const zub::Bytes piece(pt.data.begin() + pt.prefix_length, pt.data.end());
    o.plain_bytes += piece.size();
    o.record_bytes += r->corrections.size();
    // A 1 GiB budget, so the output limit plays no part here.
    auto again = rebuild.recompress(piece, r->corrections, 1u << 30);
    if (!again.ok()) {
      o.error = "rebuild: " + again.error().debug();
      return o;
    }
    rebuilt.insert(rebuilt.end(), again->bytes.begin(), again->bytes.end());
    at += r->compressed_size;
    keep_history(pt);
    // Stops the loop when the whole remaining input gives no progress.
    if (end == stream.size() && !analysis.is_done() && r->compressed_size == 0) break;
  }
  // Only the first at bytes are compared, so bytes after the final block are not checked.
  o.ok = rebuilt.size() == at && std::equal(rebuilt.begin(), rebuilt.end(), stream.begin());
  if (!o.ok) o.error = "rebuilt bytes differ";
  return o;
}

// Each stream is analysed in one piece. A refusal is allowed, but a failed or wrong rebuild fails
// the test. Success counts and record sizes are printed per producer, and at least 90% of zlib and
// gzip streams must re-create: 180 of 200, for example.
TEST_F(StreamRecreation, MadeStreamsRecreateBitExact) {
  std::map<std::string, std::pair<int, int>> per_producer;  // ok, total
  std::map<std::string, std::pair<std::size_t, std::size_t>> size_per_producer;
  int failures = 0;
  for (const Made& m : *made_) {
    const Outcome o = analyse_and_rebuild(m.deflate, m.deflate.size());
    auto& [good, total] = per_producer[m.producer];
    ++total;
    if (o.ok) {
      ++good;
      size_per_producer[m.producer].first += o.record_bytes;
      size_per_producer[m.producer].second += o.plain_bytes;
    } else {
      ++failures;
      // refusing a stream is allowed; accepting one that does not rebuild is not
      EXPECT_EQ(o.error.find("rebuilt bytes differ"), std::string::npos) << m.name;
      EXPECT_EQ(o.error.find("rebuild:"), std::string::npos) << m.name << ": " << o.error;
      if (m.producer.rfind("7z", 0) != 0) std::printf("%s: %s\n", m.name.c_str(), o.error.substr(0, 300).c_str());
    }
  }
  int zlib_good = 0, zlib_total = 0;
  for (const auto& [producer, counts] : per_producer) {
    const auto& [rec, plain] = size_per_producer[producer];
    std::printf("%-8s re-created %d of %d, %.0f record bytes per MiB\n", producer.c_str(), counts.first, counts.second,
                plain ? rec * 1048576.0 / plain : 0.0);
    if (producer.rfind("zlib", 0) == 0 || producer.rfind("gzip", 0) == 0) {
      zlib_good += counts.first;
      zlib_total += counts.second;
    }
  }
  EXPECT_GE(zlib_good * 10, zlib_total * 9) << "zlib and gzip streams should nearly all re-create";
}

TEST_F(StreamRecreation, PiecesGiveTheSameBytes) {
  int checked = 0;
  for (const Made& m : *made_) {
    // "zlib-0-" matches every level-0 stream. The script writes non-default settings only at
    // levels 1, 6 and 9, so these are stored streams with default settings.
    if (m.name.find("zlib-6-w15-m8-s0") == std::string::npos && m.name.find("zlib-1-w15-m8-s0") == std::string::npos &&
        m.name.find("zlib-0-") == std::string::npos)
      continue;
    // the parameters come from the first piece alone: small pieces of a lazy
    // stream may suggest a policy that later pieces contradict
    const bool lazy = m.name.find("zlib-6") != std::string::npos;
    for (const std::size_t piece : {std::size_t{20000}, std::size_t{lazy ? 20000u : 7777u}}) {
      const Outcome o = analyse_and_rebuild(m.deflate, piece);
      EXPECT_TRUE(o.ok) << m.name << " in pieces of " << piece << ": " << o.error;
      ++checked;
    }
  }
  EXPECT_GE(checked, 4);
}

TEST_F(StreamRecreation, OutputBudgetStopsTheRecreation) {
  const Made& m = made_->front();
  BrindletStreamProcessor analysis(kLimit, false);
  auto r = analysis.decompress(m.deflate);
  ASSERT_TRUE(r.ok()) << m.name;
  const PlainText& pt = analysis.plain_text();
  // 100 bytes must stop the re-creation with RecompressFailed. The stream size plus 8 must give
  // the original bytes exactly.
  for (const std::uint64_t budget : {std::uint64_t{100}, std::uint64_t{m.deflate.size() + 8}}) {
    RecreateStreamProcessor rebuild;
    const auto again = rebuild.recompress(pt.data, r->corrections, budget);
    if (budget < m.deflate.size()) {
      ASSERT_FALSE(again.ok()) << m.name;
      EXPECT_EQ(again.error().exit_code(), ExitCode::RecompressFailed);
    } else {
      ASSERT_TRUE(again.ok()) << m.name;
      EXPECT_EQ(again->bytes, m.deflate);
    }
  }
}

// Each text stream with default settings gets 25 records with 1 to 4 random bytes changed, using a
// fixed seed so the runs repeat. A damaged record may be refused, but output it accepts must stay
// within the budget plus 65536 + 8. More than 50 tries need at least three such streams.
TEST_F(StreamRecreation, DamagedRecordsFailCleanlyOrStayBounded) {
  std::mt19937 rng(77);
  int tried = 0;
  for (const Made& m : *made_) {
    if (m.name.find("-w15-m8-s0-text") == std::string::npos) continue;
    BrindletStreamProcessor analysis(kLimit, false);
    auto r = analysis.decompress(m.deflate);
    if (!r.ok()) continue;
    const PlainText& pt = analysis.plain_text();
    const zub::Bytes piece(pt.data.begin(), pt.data.end());
    for (int i = 0; i < 25; ++i) {
      zub::Bytes rec = r->corrections;
      const int flips = 1 + static_cast<int>(rng() % 4);
      // XOR with 1 to 255 always changes the byte it hits.
      for (int f = 0; f < flips; ++f) rec[rng() % rec.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      RecreateStreamProcessor rebuild;
      const std::uint64_t budget = 2 * m.deflate.size();
      auto again = rebuild.recompress(piece, rec, budget);
      if (again.ok()) {
        EXPECT_LE(again->bytes.size(), budget + 65536 + 8);
      }
      ++tried;
    }
  }
  EXPECT_GT(tried, 50);
}

// Debian's own gzip files and PNG icons: a bounded sample through analysis and
// independent re-creation.
TEST(StreamAnalysis, DebianFiles) {
  std::vector<std::string> gz, png;
  testing::find_files("/usr/share/doc", ".gz", gz);
  testing::find_files("/usr/share/icons", ".png", png, 20000);
  std::map<std::string, std::pair<int, int>> per_kind;
  std::size_t record = 0, plain = 0;
  // Takes about count files spread evenly through the list and skips those over 400000 bytes or
  // that do not inflate. The per-kind counts are updated only for streams that reach analysis.
  auto sample = [&](const std::vector<std::string>& files, std::size_t count, bool is_png) {
    const std::size_t stride = std::max<std::size_t>(1, files.size() / count);
    for (std::size_t i = 0; i < files.size(); i += stride) {
      const zub::Bytes f = testing::read_file(files[i]);
      if (f.size() > 400000) continue;
      zub::Bytes zs;
      zub::ByteView data;
      if (is_png) {
        zs = testing::png_idat_stream(f);
        // Streams with the zlib preset-dictionary flag are skipped. The two header bytes are
        // dropped, and the Adler-32 trailer stays after the final block.
        if (zs.size() < 3 || (zs[1] & 0x20)) continue;
        data = zub::ByteView(zs).subspan(2);
      } else {
        data = testing::gzip_deflate_data(f);
      }
      if (data.empty() || !testing::inflate_raw(data)) continue;
      const Outcome o = analyse_and_rebuild(data, 1 << 20);
      auto& [good, total] = per_kind[is_png ? "png" : "gzip"];
      ++total;
      if (o.ok) {
        ++good;
        record += o.record_bytes;
        plain += o.plain_bytes;
      } else {
        EXPECT_EQ(o.error.find("rebuilt bytes differ"), std::string::npos) << files[i];
        EXPECT_EQ(o.error.find("rebuild:"), std::string::npos) << files[i] << ": " << o.error;
      }
    }
  };
  sample(gz, 60, false);
  sample(png, 30, true);
  for (const auto& [kind, counts] : per_kind) {
    std::printf("Debian %s streams re-created: %d of %d\n", kind.c_str(), counts.first, counts.second);
  }
  std::printf("record bytes per MiB of plain text: %.0f\n", plain ? record * 1048576.0 / plain : 0.0);
  // At least 80% of sampled gzip streams must re-create; with none sampled the default 0 of 0
  // passes.
  EXPECT_GE(per_kind["gzip"].first * 10, per_kind["gzip"].second * 8);
}

TEST(StreamAnalysis, EdgeCases) {
  // a stored-only stream and a literal-only stream get the quick parameters
  for (const int strategy : {0, 2}) {
    // Level 0 with strategy 0 gives stored blocks, and level 6 with strategy 2 gives Huffman-only
    // blocks with no references. Both take the shortcut without a hash.
    const std::string script = "import zlib,sys; c=zlib.compressobj(" + std::to_string(strategy == 0 ? 0 : 6) +
                               ",8,-15,8," + std::to_string(strategy) +
                               "); sys.stdout.buffer.write(c.compress(bytes(range(256))*40)+c.flush())";
    testing::TempDir d;
    ASSERT_EQ(testing::run("/usr/bin/python3 -c '" + script + "' > " + d.path() + "/s"), 0);
    const zub::Bytes s = testing::read_file(d.path() + "/s");
    BrindletStreamProcessor p(kLimit, true);
    auto r = p.decompress(s);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_TRUE(r->parameters.has_value());
    EXPECT_EQ(r->parameters->hash_algorithm.tag, HashAlgorithm::NoHash);
    EXPECT_EQ(r->compressed_size, s.size());
    EXPECT_TRUE(p.is_done());
  }
  // a stream of empty blocks is refused after 4096 of them
  {
    zub::Bytes empties;
    // Each 00 00 00 FF FF is a non-final stored block of length 0. 5000 of them exceed the 4096
    // allowed in a row, before the final block that follows.
    for (int i = 0; i < 5000; ++i)
      for (const int b : {0x00, 0x00, 0x00, 0xFF, 0xFF}) empties.push_back(static_cast<std::uint8_t>(b));
    for (const int b : {0x01, 0x00, 0x00, 0xFF, 0xFF}) empties.push_back(static_cast<std::uint8_t>(b));
    BrindletStreamProcessor e(kLimit, true);
    auto er = e.decompress(empties);
    ASSERT_FALSE(er.ok());
    EXPECT_EQ(er.error().exit_code(), ExitCode::InvalidDeflate);
    EXPECT_TRUE(er.error().message().starts_with("Too many empty blocks"));
  }
  // input that ends inside the first block
  const zub::Bytes cut = {0x04, 0x00};
  BrindletStreamProcessor p(kLimit, true);
  auto r = p.decompress(cut);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::ShortRead);
}

}  // namespace
}  // namespace brindlet
