/*
 * Tests the block reader on hand-built streams. It covers each refusal the model makes, accepted
 * edge cases that must rewrite to the same bytes, the plain-text limit, cursor positions at block
 * boundaries, and run-length expansion. StreamBuilder writes symbols with codes that Code derives
 * from length tables, and dynamic_header sends each length as a plain code, so any table can be
 * written. Most cases go through testing::parse_stream. The history and boundary cases drive
 * read_block directly with their own BitReader and cursor.
 */
#include "brindlet/deflate/deflate_reader.h"

#include <gtest/gtest.h>

#include "brindlet/deflate/bit_writer.h"
#include "brindlet/deflate/huffman_calc.h"
#include "brindlet/testing.h"

namespace brindlet {
namespace {

// Hand-made streams: symbols written with codes computed from lengths, so that
// streams the model refuses (symbol 286, 284 with extra 31, ...) can be built.
struct Code {
  zub::Bytes lengths;
  std::vector<std::uint16_t> codes;
  explicit Code(zub::Bytes l) : lengths(std::move(l)), codes(calc_huffman_codes(lengths)) {}
};

struct StreamBuilder {
  zub::Bytes out;
  BitWriter bw;
  void bits(std::uint32_t v, std::uint32_t n) { bw.write(out, v, n); }
  // Writes symbol s with its lengths[s]-bit code, so any symbol that has a non-zero length can be
  // emitted, whether the reader accepts it or not.
  void sym(const Code& c, std::uint32_t s) { bits(c.codes[s], c.lengths[s]); }
  zub::Bytes finish() {
    bw.pad(out);
    return out;
  }
};

// Only the literal/length half of the fixed lengths is used; distances come from fixed_dist.
Code fixed_lit() {
  zub::Bytes l, d;
  HuffmanOriginalEncoding::get_fixed_distance_lengths(l, d);
  return Code(l);
}
// Gives all 32 distance symbols 5-bit codes, so symbols 30 and 31 can be written even though the
// reader refuses them.
Code fixed_dist() { return Code(zub::Bytes(32, 5)); }

// A dynamic header of all-Code entries: each code-length symbol 0..15 gets 4 bits.
void dynamic_header(StreamBuilder& s, const zub::Bytes& lit, const zub::Bytes& dist) {
  s.bits(2, 2);
  s.bits(static_cast<std::uint32_t>(lit.size() - 257), 5);
  s.bits(static_cast<std::uint32_t>(dist.size() - 1), 5);
  s.bits(15, 4);  // all 19 code-length code lengths
  zub::Bytes cl(19, 0);
  // Sixteen lengths of 4 fill the code exactly (16 × 1/16 = 1). Run symbols 16..18 get no code, so
  // every length is sent on its own.
  for (int i = 0; i < 16; ++i) cl[i] = 4;
  for (int i = 0; i < 19; ++i) s.bits(cl[kCodeLengthOrder[i]], 3);
  const Code clc(cl);
  for (const std::uint8_t l : lit) s.sym(clc, l);
  for (const std::uint8_t l : dist) s.sym(clc, l);
}

// 224 lengths of 8 and 64 of 9 make a complete code over all 288 symbols: 224/256 + 64/512 = 1.
zub::Bytes lit_288() {
  zub::Bytes l(288, 9);
  std::fill(l.begin(), l.begin() + 224, 8);
  return l;
}

struct Refusal {
  const char* name;
  zub::Bytes stream;
  ExitCode code;
  const char* message;
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> v;
  const Code fl = fixed_lit(), fd = fixed_dist();
  {
    StreamBuilder s;
    s.bits(1, 1), s.bits(3, 2);
    v.push_back({"block type 3", s.finish(), ExitCode::InvalidDeflate, "Invalid block type"});
  }
  for (const std::uint32_t sym : {286u, 287u}) {
    StreamBuilder s;
    // The fixed table gives 286 and 287 codes, so they can be written; the reader rejects them as
    // length codes.
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, sym);
    v.push_back({"fixed length symbol 286/287", s.finish(), ExitCode::InvalidDeflate, "Invalid length code"});
  }
  {
    StreamBuilder s;
    // Length 258 is formed from symbol 284's base plus five extra bits all set, followed by
    // distance symbol 0.
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, 284), s.bits(31, 5), s.sym(fd, 0);
    v.push_back({"length 258 as 284 + 31", s.finish(), ExitCode::InvalidDeflate, "Non-standard 258 length code"});
  }
  for (const std::uint32_t d : {30u, 31u}) {
    StreamBuilder s;
    // A length-3 reference whose distance symbol is 30 or 31.
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, 257), s.sym(fd, d);
    v.push_back({"fixed distance symbol 30/31", s.finish(), ExitCode::InvalidDeflate, "Invalid distance code"});
  }
  {
    StreamBuilder s;  // distance 2 with one byte of text
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, 257), s.sym(fd, 1), s.sym(fl, 256);
    v.push_back({"distance beyond text", s.finish(), ExitCode::InvalidDeflate, "Invalid distance in reference"});
  }
  {
    StreamBuilder s;  // distance 32768 into 3 bytes
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, 'b'), s.sym(fl, 'c'), s.sym(fl, 257), s.sym(fd, 29),
        s.bits(8191, 13), s.sym(fl, 256);
    v.push_back({"distance beyond window", s.finish(), ExitCode::InvalidDeflate, "Invalid distance in reference"});
  }
  {
    StreamBuilder s;  // HLIT 31: symbols 286 and 287 get codes
    s.bits(1, 1);
    const zub::Bytes lit = lit_288(), dist(32, 5);
    // lit_288 and dist(32) are sent whole, so the header carries HLIT 31 and HDIST 31.
    dynamic_header(s, lit, dist);
    const Code lc(lit);
    s.sym(lc, 'a'), s.sym(lc, 287);
    v.push_back({"dynamic HLIT 31, symbol 287", s.finish(), ExitCode::InvalidDeflate, "Invalid length code"});
  }
  {
    StreamBuilder s;  // HDIST 31: distance symbol 31 gets a code
    s.bits(1, 1);
    const zub::Bytes lit = lit_288(), dist(32, 5);
    dynamic_header(s, lit, dist);
    const Code lc(lit), dc(dist);
    s.sym(lc, 'a'), s.sym(lc, 257), s.sym(dc, 31);
    v.push_back({"dynamic HDIST 31, distance 31", s.finish(), ExitCode::InvalidDeflate, "Invalid distance code"});
  }
  {
    StreamBuilder s;  // a single distance code of length 1 is legal in RFC 1951, not here
    s.bits(1, 1);
    // A single code of length 1 fills only half the code space.
    zub::Bytes dist(1, 1);
    dynamic_header(s, lit_288(), dist);
    v.push_back({"single distance code", s.finish(), ExitCode::InvalidDeflate, "Invalid Huffman code lengths"});
  }
  {
    StreamBuilder s;  // no distance codes at all
    s.bits(1, 1);
    dynamic_header(s, lit_288(), zub::Bytes(1, 0));
    v.push_back({"no distance codes", s.finish(), ExitCode::InvalidDeflate, "Invalid Huffman code lengths"});
  }
  {
    StreamBuilder s;  // over-subscribed literal code
    s.bits(1, 1);
    // 288 codes of 8 bits would need 288/256 of the code space.
    dynamic_header(s, zub::Bytes(288, 8), zub::Bytes(32, 5));
    v.push_back({"over-subscribed code", s.finish(), ExitCode::InvalidDeflate, "Invalid Huffman code lengths"});
  }
  {
    StreamBuilder s;  // a zero run that overshoots HLIT + HDIST
    // HLIT 0 and HDIST 0, so the reader expects 257 + 1 = 258 lengths.
    s.bits(1, 1), s.bits(2, 2), s.bits(0, 5), s.bits(0, 5), s.bits(15, 4);
    zub::Bytes cl(19, 0);
    for (int i = 0; i < 16; ++i) cl[i] = 5;
    cl[16] = cl[17] = cl[18] = 3;  // 16/32 + 3/8 = 7/8: incomplete
    cl[0] = cl[1] = 4;  // 14/32 + 2/16 + 3/8 = 15/16 ... made complete below
    cl[2] = cl[3] = 4;  // 12/32 + 4/16 + 3/8 = 1
    // Final lengths: four of 4, twelve of 5 and three of 3, giving 4/16 + 12/32 + 3/8 = 1, a
    // complete code.
    for (int i = 0; i < 19; ++i) s.bits(cl[kCodeLengthOrder[i]], 3);
    const Code clc(cl);
    // Two runs of 138 zeros reach 276, which is more than 258, so the reader stops and fails the
    // count check; the third run is never read.
    s.sym(clc, 18), s.bits(127, 7), s.sym(clc, 18), s.bits(127, 7), s.sym(clc, 18), s.bits(0, 7);
    v.push_back({"code lengths overshoot", s.finish(), ExitCode::InvalidDeflate,
                 "Code table should be same size as hdist + hlit"});
  }
  {
    StreamBuilder s;  // a set bit before a stored block's length
    // BFINAL 1 and BTYPE 0, then a set bit among the bits that pad up to the stored header. A
    // valid LEN 0 and NLEN 0xffff follow.
    s.bits(1, 1), s.bits(0, 2), s.bits(1, 1);
    s.bw.pad(s.out);
    for (int b : {0, 0, 0xff, 0xff}) s.out.push_back(static_cast<std::uint8_t>(b));
    v.push_back({"padding before stored", s.out, ExitCode::NonZeroPadding,
                 "nonzero padding found before uncompressed block"});
  }
  {
    StreamBuilder s;
    s.bits(1, 1), s.bits(0, 2);
    s.bw.pad(s.out);
    // LEN is 3 but NLEN is not its complement, so the block is refused before its three bytes are
    // read.
    for (const int b : {3, 0, 0xfc, 0xfe, int{'a'}, int{'b'}, int{'c'}}) s.out.push_back(static_cast<std::uint8_t>(b));
    v.push_back({"stored length mismatch", s.out, ExitCode::InvalidDeflate, "Block length mismatch"});
  }
  {
    StreamBuilder s;  // final fixed block followed by a set padding bit
    s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'a'), s.sym(fl, 256), s.bits(1, 1);
    v.push_back({"padding after final", s.finish(), ExitCode::NonZeroPadding, "nonzero padding found at end of stream"});
  }
  return v;
}

TEST(DeflateReader, RefusesWhatTheModelCannotRewrite) {
  for (const Refusal& r : refusals()) {
    const auto parsed = testing::parse_stream(r.stream);
    ASSERT_FALSE(parsed.ok()) << r.name;
    EXPECT_EQ(parsed.error().exit_code(), r.code) << r.name << ": " << parsed.error().debug();
    // Each error message must start with the expected text, followed by a location line.
    EXPECT_TRUE(parsed.error().message().starts_with(std::string(r.message) + "\n at ")) << r.name << ": "
                                                                                       << parsed.error().debug();
  }
}

TEST(DeflateReader, AcceptedCornerCases) {
  const Code fl = fixed_lit(), fd = fixed_dist();
  {
    // length 258 as symbol 285; empty fixed block; stored block of LEN 0 mid-byte
    StreamBuilder s;
    // Block 0 is 'z', then length 258 from symbol 285 at distance 1 (distance symbol 0), giving
    // 259 bytes of 'z'.
    s.bits(0, 1), s.bits(1, 2), s.sym(fl, 'z'), s.sym(fl, 285), s.sym(fd, 0), s.sym(fl, 256);
    s.bits(0, 1), s.bits(1, 2), s.sym(fl, 256);
    // Block 2 is a final stored block of length 0; pad aligns its LEN and NLEN to the next byte.
    s.bits(1, 1), s.bits(0, 2);
    s.bw.pad(s.out);
    for (int b : {0, 0, 0xff, 0xff}) s.out.push_back(static_cast<std::uint8_t>(b));
    const auto parsed = testing::parse_stream(s.out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    ASSERT_EQ(parsed->blocks.size(), 3u);
    EXPECT_EQ(parsed->blocks[0].tokens.size(), 2u);
    EXPECT_EQ(parsed->blocks[0].tokens[1].ref().len(), 258u);
    EXPECT_TRUE(parsed->blocks[1].tokens.empty());
    EXPECT_EQ(parsed->blocks[2].kind, DeflateBlockKind::Stored);
    EXPECT_TRUE(parsed->blocks[2].uncompressed.empty());
    EXPECT_EQ(parsed->plain_text.data, zub::Bytes(259, 'z'));
    EXPECT_EQ(parsed->compressed_size, s.out.size());
    const auto rewritten = testing::write_stream(parsed->blocks);
    ASSERT_TRUE(rewritten.ok());
    // Rewriting the parsed blocks must reproduce the input bytes exactly.
    EXPECT_EQ(*rewritten, s.out);
  }
  {
    // the distance may reach the whole buffer, history included, and no further
    for (const std::uint32_t extra : {0u, 1u}) {
      StreamBuilder s;  // distance 4 + extra from code 3 (4) / code 4 (5, 6)
      s.bits(1, 1), s.bits(1, 2), s.sym(fl, 257);
      // Distance symbol 3 means distance 4; symbol 4 with extra bit 0 means distance 5.
      if (extra == 0) s.sym(fd, 3);
      else s.sym(fd, 4), s.bits(0, 1);
      s.sym(fl, 256);
      const zub::Bytes stream = s.finish();
      PlainText pt;
      pt.data = {'w', 'x', 'y', 'z'};
      // The four history bytes are text before this block, so distance 4 reaches back to 'w'.
      pt.prefix_length = 4;
      BitReader br;
      InputCursor in{stream, 0};
      const auto block = DeflateBlockReader::read_block(br, in, pt, 1000);
      if (extra == 0) {
        ASSERT_TRUE(block.ok()) << block.error().debug();
        EXPECT_EQ(pt.data, (zub::Bytes{'w', 'x', 'y', 'z', 'w', 'x', 'y'}));
        EXPECT_EQ(in.pos, stream.size());
      } else {
        // Distance 5 would start before the first byte of the 4-byte buffer.
        ASSERT_FALSE(block.ok());
        EXPECT_EQ(block.error().exit_code(), ExitCode::InvalidDeflate);
      }
    }
  }
}

TEST(DeflateReader, PlainTextLimitIsCheckedBeforeEverySymbol) {
  const Code fl = fixed_lit(), fd = fixed_dist();
  StreamBuilder s;  // 10 literals then a 10-byte reference: 20 bytes of text
  s.bits(1, 1), s.bits(1, 2);
  for (int i = 0; i < 10; ++i) s.sym(fl, 'a' + i);
  // Symbol 264 is length 10 and distance symbol 3 is distance 4: an overlapping copy that brings
  // the text to 20 bytes.
  s.sym(fl, 264), s.sym(fd, 3), s.sym(fl, 256);
  const zub::Bytes stream = s.finish();
  // With limit 19, the check before the end-of-block symbol sees 20 bytes and fails. With limit 20
  // it passes, since only a larger count is refused.
  for (const std::uint64_t limit : {19u, 20u}) {
    const auto parsed = testing::parse_stream(stream, limit);
    if (limit == 20) {
      EXPECT_TRUE(parsed.ok());
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().exit_code(), ExitCode::PlainTextLimit);
    }
  }
}

TEST(DeflateReader, BlockBoundaryPositionsAreExact) {
  // a non-final block, then a final one: after the first, the position counts
  // the byte the second starts in; after the second, exactly the stream
  const Code fl = fixed_lit();
  StreamBuilder s;
  s.bits(0, 1), s.bits(1, 2);
  for (int i = 0; i < 40; ++i) s.sym(fl, 'a' + i % 7);
  s.sym(fl, 256);
  const std::size_t bits_first = s.out.size() * 8 + s.bw.bits();
  s.bits(1, 1), s.bits(1, 2), s.sym(fl, 'q'), s.sym(fl, 256);
  zub::Bytes stream = s.finish();
  stream.insert(stream.end(), 20, 0xAA);  // trailer bytes beyond the stream
  BitReader br;
  InputCursor in{stream, 0};
  PlainText pt;
  ASSERT_TRUE(DeflateBlockReader::read_block(br, in, pt, 1 << 20).ok());
  // The position includes the partly read byte in which the second block starts.
  EXPECT_EQ(in.pos, (bits_first + 7) / 8);
  // The bits held are those still unread in that byte, and 0 when the first block ended on a byte
  // boundary.
  EXPECT_EQ(br.bits(), (8 - bits_first % 8) % 8);
  ASSERT_TRUE(DeflateBlockReader::read_block(br, in, pt, 1 << 20).ok());
  // The trailer bytes are left uncounted.
  EXPECT_EQ(in.pos, stream.size() - 20);
  EXPECT_EQ(br.bits(), 0u);
}

TEST(DeflateReader, CodeLengthExpansion) {
  HuffmanOriginalEncoding e;
  e.num_literals = 257;
  e.num_dist = 3;
  // 3 + 1 + 3 + 3 + 138 + 112 = 260 = 257 + 3 lengths.
  e.lengths = {{TreeCodeType::Repeat, 3}, {TreeCodeType::Code, 8}, {TreeCodeType::ZeroShort, 3},
               {TreeCodeType::Repeat, 3}, {TreeCodeType::ZeroLong, 138}, {TreeCodeType::ZeroLong, 112}};
  zub::Bytes lit, dist;
  e.get_literal_distance_lengths(lit, dist);
  ASSERT_EQ(lit.size(), 257u);
  ASSERT_EQ(dist.size(), 3u);
  // a leading repeat gives zeros; a repeat after a zero run repeats the zero
  EXPECT_EQ(zub::Bytes(lit.begin(), lit.begin() + 8), (zub::Bytes{0, 0, 0, 8, 0, 0, 0, 0}));
  EXPECT_EQ(lit[9], 0);
  // The last run of 112 zeros covers literals 148..256 (109 of them) and all 3 distances.
  EXPECT_EQ(dist, zub::Bytes(3, 0));  // the last zero run is split across both
}

}  // namespace
}  // namespace brindlet
