/*
 * Checks the payload format from both sides: which form encoding picks, the order and messages of
 * decoding errors, how an empty payload meets the envelope, and that an outside zstd decoder reads
 * the frames.
 */
#include "backup/repo/blob_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/crypto/envelope.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"
#include "codec/codec.h"

namespace backup::repo {
namespace {

// Builds a raw payload from a codec byte, a declared length and a body without checking that they
// agree, so each decoding error can be forced.
zub::Bytes header(std::uint8_t codec, std::uint32_t length, zub::ByteView data = {}) {
  zub::Bytes b{codec};
  zub::put_le<std::uint32_t>(b, length);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(BlobPayload, EncodeChoosesTheShorterForm) {
  // Empty input encodes as codec 0 and length 0 with no body.
  EXPECT_EQ(encode_blob({}).value(), (zub::Bytes{0, 0, 0, 0, 0}));
  // Random bytes do not compress, so they come back stored verbatim after the header.
  const zub::Bytes random = crypto::random_bytes(4096).value();
  const zub::Bytes stored = encode_blob(random).value();
  EXPECT_EQ(stored, header(0, 4096, random));
  // A long run of one byte compresses to a frame well under 200 bytes and is marked codec 1.
  const zub::Bytes run(100000, 'a');
  const zub::Bytes packed = encode_blob(run).value();
  EXPECT_EQ(packed[0], 1);
  EXPECT_LT(packed.size(), 200u);
  EXPECT_EQ(decode_blob(packed).value(), run);
  EXPECT_EQ(decode_blob(stored).value(), random);
}

// For lengths 1 to 63 of a repeating pattern, the codec byte must be 1 exactly when the level-3
// frame is strictly shorter, so a frame of equal length is stored instead.
TEST(BlobPayload, AFrameOfExactlyThePlaintextsLengthIsStored) {
  // find a short text whose level-3 frame is as long as itself
  for (std::size_t n = 1; n < 64; ++n) {
    zub::Bytes text(n, 0);
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<std::uint8_t>(i * 7 % 5);
    const zub::Bytes frame = codec::compress_zstd(text, 3).value();
    const zub::Bytes payload = encode_blob(text).value();
    EXPECT_EQ(payload[0], frame.size() < text.size() ? 1 : 0) << n;
    EXPECT_EQ(decode_blob(payload).value(), text);
  }
}

TEST(BlobPayload, DecodeChecksInOrder) {
  const zub::Bytes frame = codec::compress_zstd(zub::as_bytes("hello hello hello"), 3).value();
  struct Case {
    const char* what;
    zub::Bytes payload;
    const char* message;
  };
  // Each case pins one step of the check order. The 4-byte cases show that the size check beats
  // the codec byte. Codec 4 and codec 2 with length 0xFFFFFFFF show that the codec checks beat the
  // length bound. 1 GiB exactly passes the bound and fails only in the codec.
  const Case cases[] = {
      {"empty", {}, "blob is damaged or was modified"},
      {"4 bytes", {0, 0, 0, 0}, "blob is damaged or was modified"},
      {"4 bytes with codec 9", {9, 0, 0, 0}, "blob is damaged or was modified"},
      {"codec 4", header(4, 0xFFFFFFFF), "unknown codec in archive"},
      {"codec 255", header(255, 0), "unknown codec in archive"},
      {"codec 2", header(2, 0xFFFFFFFF), "blob codec is damaged or was modified"},
      {"codec 3", header(3, 0), "blob codec is damaged or was modified"},
      {"1 GiB + 1", header(0, 1073741825), "blob is damaged or was modified"},
      {"1 GiB declared, 3 bytes", header(0, 1073741824, zub::Bytes{1, 2, 3}), "block decoded to the wrong size"},
      {"stored, short", header(0, 4, zub::Bytes{1, 2, 3}), "block decoded to the wrong size"},
      {"stored, long", header(0, 2, zub::Bytes{1, 2, 3}), "block decoded to the wrong size"},
      {"zstd, wrong length", header(1, 16, frame), "block decoded to the wrong size"},
      {"zstd, garbage", header(1, 16, zub::Bytes(20, 0x55)), nullptr},
  };
  // Every case must fail as InvalidData; garbage zstd has no pinned message, so only its kind is
  // checked.
  for (const auto& c : cases) {
    const auto r = decode_blob(c.payload);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData) << c.what;
  }
  // The same frame with its true length of 17 decodes, so the wrong-length case failed only on the
  // declared length.
  EXPECT_EQ(decode_blob(header(1, 17, frame)).value(), zub::Bytes(zub::as_bytes("hello hello hello").begin(),
                                                                  zub::as_bytes("hello hello hello").end()));
}

TEST(BlobPayload, AnEmptyEnvelopeOpensButItsPayloadIsRefused) {
  const crypto::Key32 key = crypto::random_key().value();
  const zub::Bytes context(32, 7);
  // Sealing nothing yields 42 bytes, the envelope's overhead alone.
  const zub::Bytes sealed = crypto::seal(key, crypto::kSnapshot, context, {}).value();
  ASSERT_EQ(sealed.size(), 42u);
  const crypto::SecretBytes plain = crypto::open(key, crypto::kSnapshot, context, sealed).value();
  EXPECT_TRUE(plain.empty());
  // The envelope authenticates the empty plaintext, yet decoding still refuses it as damaged
  // because it holds fewer than five bytes.
  EXPECT_EQ(decode_blob(zub::ByteView(plain.data(), plain.size())).error().message(), "blob is damaged or was modified");
  // the smallest real payload seals into 47 bytes
  EXPECT_EQ(crypto::seal(key, crypto::kSnapshot, context, encode_blob({}).value()).value().size(), 47u);
}

TEST(BlobPayload, PythonZstandardDecodesOurFrame) {
  int rc = -1;
  // The test is skipped rather than failed when python3 lacks the zstandard module.
  crypto::testing::command_output("/usr/bin/python3 -c 'import zstandard' 2>/dev/null", &rc);
  if (rc != 0) GTEST_SKIP() << "python3-zstandard is not installed";
  std::string text;
  // 2000 repetitive lines make sure the encoder keeps the zstd form, which the ASSERT below
  // requires.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of a repetitive text\n";
  const zub::Bytes payload = encode_blob(zub::as_bytes(text)).value();
  ASSERT_EQ(payload[0], 1);
  crypto::testing::TempFile file(payload);
  // The script reads the length from bytes 1 to 4 little-endian and decompresses the rest with
  // that length as the output cap. It then prints whether the sizes match and the SHA-256 of the
  // result.
  const std::string script =
      "import sys, zstandard, hashlib\n"
      "p = open(sys.argv[1], 'rb').read()\n"
      "n = int.from_bytes(p[1:5], 'little')\n"
      "d = zstandard.ZstdDecompressor().decompress(p[5:], max_output_size=n)\n"
      "print(len(d) == n, hashlib.sha256(d).hexdigest())\n";
  crypto::testing::TempFile script_file(zub::as_bytes(script));
  // The expected digest comes from Python hashing the original text, so the comparison does not
  // depend on this code's hashing.
  const std::string expected_sha = crypto::testing::command_output(
      "/usr/bin/python3 -c 'import sys, hashlib; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())' < " +
      crypto::testing::TempFile(zub::as_bytes(text)).path());
  EXPECT_EQ(crypto::testing::command_output("/usr/bin/python3 " + script_file.path() + " " + file.path()),
            "True " + expected_sha);
}

}  // namespace
}  // namespace backup::repo
