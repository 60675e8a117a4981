/*
 * Table tests for the safetensors header checks. Most cases prefix a header text with its 8-byte
 * length, pick a data length, and hand both to internal::check_header, so only the checks after
 * the length field run. The InspectFile fixture writes real files into a temporary directory and
 * goes through inspect, which adds the length field's checks and the file reads. Every refusal is
 * checked by its exact message and by the invalid-data kind.
 */
#include "weights/inspect.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "weights/inspect_internal.h"

namespace weights {
namespace {

namespace platform = zub::platform;

// Gives the shape check_header expects as `header`: the u64 little-endian length of the text, then
// the text itself.
zub::Bytes header_of(const std::string& text) {
  zub::Bytes h;
  zub::put_le<std::uint64_t>(h, text.size());
  h.insert(h.end(), text.begin(), text.end());
  return h;
}

// `text` as a header followed by `data_length` bytes of tensor data.
zub::Result<Model> check(const std::string& text, std::uint64_t data_length) {
  zub::Bytes h = header_of(text);
  // The file size counts the header bytes plus the data part; for "{}" with data_length 1 that is
  // 8 + 2 + 1 = 11, which leaves one byte no tensor covers.
  const std::uint64_t size = h.size() + data_length;
  return internal::check_header(std::move(h), size);
}

// The pieces are spliced in as raw JSON, so a dtype must be passed with its quotes ("\"F32\""),
// and leaving them out builds a non-text dtype such as 5.
std::string tensor(const std::string& dtype, const std::string& shape, const std::string& offsets) {
  return R"({"dtype":)" + dtype + R"(,"shape":)" + shape + R"(,"data_offsets":)" + offsets + "}";
}

// Only arrays nest here; for example, nested(2) is "[[]]", two levels below whatever holds it.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Inspect, HostileAndBrokenHeaders) {
  struct Case {
    std::string text;
    std::uint64_t data_length;
    std::string message;  // empty: accepted
  };
  // F32 with shape [2,3] is 6 elements of 4 bytes, 24 bytes, so offsets [0,24] exactly tile a data
  // part of 24 bytes.
  const std::string f32 = tensor(R"("F32")", "[2,3]", "[0,24]");
  const Case cases[] = {
      {R"({"__metadata__":{"format":"pt"},"a":)" + f32 + "}", 24, ""},
      {R"({"x":)" + f32 + "}  ", 24, ""},  // padded with blanks, as writers do
      {"{}", 0, ""},
      {R"({"__metadata__":{"k":[1,2,{"deep":null}]}})", 0, ""},
      {" {}", 0, "invalid safetensors header"},
      {"[]", 0, "invalid safetensors header"},
      {"{", 0, "invalid tensor JSON"},
      {"{} x", 0, "invalid tensor JSON"},
      {"{}{}", 0, "invalid tensor JSON"},
      {"{\"\xff\":1}", 0, "invalid tensor JSON"},
      // nesting: the header object is level 1, so 63 more levels pass and 64 do not
      {R"({"__metadata__":)" + nested(63) + "}", 0, ""},
      {R"({"__metadata__":)" + nested(64) + "}", 0, "invalid tensor JSON"},
      {R"({"__metadata__":)" + nested(100000) + "}", 0, "invalid tensor JSON"},
      // repeated keys, wherever they are
      {R"({"a":)" + f32 + R"(,"a":)" + f32 + "}", 24, "invalid tensor JSON"},
      {R"({"a":{"dtype":"F32","dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})", 24,
       "invalid tensor JSON"},
      {R"({"__metadata__":{"k":1,"k":2}})", 0, "invalid tensor JSON"},
      // the members are checked in byte order of their names
      {R"({"b":5,"a":{}})", 0, "missing tensor dtype"},
      {R"({"a":5})", 0, "missing tensor dtype"},
      {R"({"a":[1]})", 0, "missing tensor dtype"},
      {R"({"a":)" + tensor("5", "[1]", "[0,4]") + "}", 4, "missing tensor dtype"},
      {R"({"a":)" + tensor(R"("F8")", "[1]", "[0,1]") + "}", 1, "unsupported tensor dtype"},
      {R"({"a":)" + tensor(R"("f32")", "[1]", "[0,4]") + "}", 4, "unsupported tensor dtype"},
      {R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", 4, "missing tensor shape"},
      {R"({"a":)" + tensor(R"("F32")", R"("2")", "[0,4]") + "}", 4, "missing tensor shape"},
      {R"({"a":)" + tensor(R"("F32")", "[-1]", "[0,4]") + "}", 4, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", "[-0]", "[0,0]") + "}", 0, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", "[2.5]", "[0,4]") + "}", 4, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", "[2.0]", "[0,8]") + "}", 8, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", R"(["2"])", "[0,8]") + "}", 8, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", "[[1]]", "[0,4]") + "}", 4, "bad dimension"},
      {R"({"a":)" + tensor(R"("F32")", "[18446744073709551616]", "[0,4]") + "}", 4, "bad dimension"},
      {R"({"a":)" + tensor(R"("U8")", "[4294967296,4294967296]", "[0,4]") + "}", 4,
       "tensor size overflow"},
      {R"({"a":)" + tensor(R"("F32")", "[4611686018427387904]", "[0,4]") + "}", 4,
       "tensor size overflow"},
      {R"({"a":)" + tensor(R"("F32")", "[0,4294967296,4294967296]", "[0,0]") + "}", 0, ""},
      {R"({"a":{"dtype":"F32","shape":[1]}})", 4, "bad tensor offsets"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[0]") + "}", 4, "bad tensor offsets"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[0,4,4]") + "}", 4, "bad tensor offsets"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", R"({"0":4})") + "}", 4, "bad tensor offsets"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[-1,4]") + "}", 4, "bad tensor start"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", R"(["0","4"])") + "}", 4, "bad tensor start"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", R"([0,"4"])") + "}", 4, "bad tensor end"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[4,0]") + "}", 4,
       "tensor lies outside file or disagrees with shape"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[0,8]") + "}", 8,
       "tensor lies outside file or disagrees with shape"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[4,8]") + "}", 4,
       "tensor lies outside file or disagrees with shape"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[18446744073709551612,18446744073709551615]") + "}",
       4, "tensor lies outside file or disagrees with shape"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[0,4]") + R"(,"b":)" +
           tensor(R"("F32")", "[1]", "[8,12]") + "}",
       12, "tensor data overlaps or has holes"},
      {R"({"a":)" + tensor(R"("F32")", "[2]", "[0,8]") + R"(,"b":)" +
           tensor(R"("F32")", "[2]", "[4,12]") + "}",
       12, "tensor data overlaps or has holes"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[4,8]") + "}", 8, "tensor data overlaps or has holes"},
      {R"({"a":)" + tensor(R"("F32")", "[1]", "[0,4]") + "}", 5, "unindexed tensor data"},
      {"{}", 1, "unindexed tensor data"},
  };
  for (const Case& c : cases) {
    const auto r = check(c.text, c.data_length);
    // Messages show at most 120 characters, because the deepest nesting case is 200000 characters
    // long.
    const std::string shown = c.text.substr(0, 120);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << shown << ": " << (r.ok() ? "" : r.error().message());
      continue;
    }
    // An assertion rather than an expectation, so a case that wrongly passes stops here before the
    // next lines read its error.
    ASSERT_FALSE(r.ok()) << shown;
    EXPECT_EQ(r.error().message(), c.message) << shown;
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidData) << shown;
  }
}

// Each member "tN":0 has a non-object value, so at the cap the per-member checks start and the
// first name in byte order fails for its dtype. The text is built with a trailing comma: at_cap
// drops it and closes the object, while appending "x":0 makes kMaxTensors + 1 members.
TEST(Inspect, MemberCountCap) {
  std::string text = "{";
  for (std::size_t i = 0; i < kMaxTensors; ++i) text += "\"t" + std::to_string(i) + "\":0,";
  const std::string at_cap = text.substr(0, text.size() - 1) + "}";
  // at the cap the member checks run; one more member fails before them
  EXPECT_EQ(check(at_cap, 0).error().message(), "missing tensor dtype");
  EXPECT_EQ(check(text + "\"x\":0}", 0).error().message(), "too many tensors");
}

// Worked tiling of 25 data bytes: b.bias F32 [4] is 16 bytes at 0; c.empty F16 [0] is 0 bytes at
// 16; a.weight BF16 [2,2] is 4 x 2 = 8 bytes at 16; d.mask BOOL [] is a scalar, one element of 1
// byte, at 24. Sorting by (start, size) puts c.empty before a.weight, though both start at 16.
TEST(Inspect, TensorsSortedByStartWithTheirLayouts) {
  const std::string text =
      R"({"__metadata__":{"format":"pt"},)"
      R"("a.weight":)" + tensor(R"("BF16")", "[2,2]", "[16,24]") + "," +
      R"("b.bias":)" + tensor(R"("F32")", "[4]", "[0,16]") + "," +
      R"("c.empty":)" + tensor(R"("F16")", "[0]", "[16,16]") + "," +
      R"("d.mask":)" + tensor(R"("BOOL")", "[]", "[24,25]") + "}";
  const auto m = check(text, 25);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Starts are file offsets, so each expected start is the offset in data_offsets plus the 8 + n
  // bytes before the data part.
  const std::uint64_t base = 8 + text.size();
  ASSERT_EQ(m->tensors.size(), 4u);
  EXPECT_EQ(m->header.size(), base);
  const struct {
    const char* name;
    std::uint64_t start, size;
    std::uint8_t layout;
    std::vector<std::uint64_t> shape;
  } expected[] = {{"b.bias", base, 16, 3, {4}},
                  {"c.empty", base + 16, 0, 2, {0}},
                  {"a.weight", base + 16, 8, 1, {2, 2}},
                  {"d.mask", base + 24, 1, 0, {}}};
  for (std::size_t i = 0; i < 4; ++i) {
    const Tensor& t = m->tensors[i];
    EXPECT_EQ(t.name, expected[i].name);
    EXPECT_EQ(t.start, expected[i].start) << t.name;
    EXPECT_EQ(t.size, expected[i].size) << t.name;
    EXPECT_EQ(t.layout, expected[i].layout) << t.name;
    EXPECT_EQ(t.shape, expected[i].shape) << t.name;
  }
  // Index 2 is a.weight once sorted; the dtype text is kept as written.
  EXPECT_EQ(m->tensors[2].dtype, "BF16");
}

TEST(Inspect, ElementTypes) {
  const struct {
    const char* dtype;
    std::uint8_t width, layout;
  } table[] = {{"BOOL", 1, 0}, {"U8", 1, 0},  {"I8", 1, 0},  {"BF16", 2, 1}, {"F16", 2, 2},
               {"U16", 2, 0},  {"I16", 2, 0}, {"F32", 4, 3}, {"U32", 4, 0},  {"I32", 4, 0},
               {"F64", 8, 0},  {"U64", 8, 0}, {"I64", 8, 0}};
  for (const auto& e : table) {
    const auto t = element_type(e.dtype);
    ASSERT_TRUE(t.has_value()) << e.dtype;
    EXPECT_EQ(t->width, e.width) << e.dtype;
    EXPECT_EQ(t->layout, e.layout) << e.dtype;
  }
  // The lookup is exact: lower case, an extra blank, the empty text and an unlisted float type are
  // all refused.
  for (const char* bad : {"F8_E4M3", "bf16", "", "F32 "}) EXPECT_FALSE(element_type(bad)) << bad;
}

// The length field and the whole road through a real file.
class InspectFile : public ::testing::Test {
 protected:
  // A fresh directory per test, so files of one test never reach another.
  void SetUp() override {
    auto d = platform::current().make_temp_dir(platform::current().temp_dir(), "zub-inspect-");
    ASSERT_TRUE(d.ok());
    dir_ = d.value();
  }
  // Results are ignored: a test that failed early may never have created the file.
  void TearDown() override {
    (void)platform::current().unlink(dir_ + "/m.safetensors");
    (void)platform::current().rmdir(dir_);
  }
  // The inner block ends the writer before the same path is reopened read-only for inspect.
  zub::Result<Model> inspect_bytes(const zub::Bytes& bytes) {
    const std::string path = dir_ + "/m.safetensors";
    {
      auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_TRUE(f.ok() && f->write_all(bytes).ok());
    }
    auto f = platform::File::open(path, O_RDONLY);
    EXPECT_TRUE(f.ok());
    return inspect(f.value());
  }
  std::string dir_;
};

TEST_F(InspectFile, LengthFieldChecks) {
  // Writes the length field n, then fills with '{' up to `total` bytes, so the file size and the
  // claimed length can be set apart.
  const auto with_length = [](std::uint64_t n, std::size_t total) {
    zub::Bytes b;
    zub::put_le<std::uint64_t>(b, n);
    b.resize(total, '{');
    return b;
  };
  struct Case {
    std::string what;
    zub::Bytes bytes;
  };
  // Near 2^64, 8 + n wraps in u64 arithmetic: (2^64 - 5) + 8 gives 3, which must still be refused.
  const Case cases[] = {
      {"file of 7 bytes", zub::Bytes(7, 0)},
      {"length 0", with_length(0, 8)},
      {"length past the file", with_length(10, 17)},
      {"length above 16 MiB", with_length(kMaxHeaderLength + 1, kMaxHeaderLength + 9)},
      {"length near 2^64", with_length(~std::uint64_t{0} - 4, 64)},
  };
  for (const Case& c : cases) {
    const auto r = inspect_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), "invalid safetensors header length") << c.what;
  }
  // exactly at the file's end and at the cap the length is fine and the text is read
  EXPECT_EQ(inspect_bytes(with_length(9, 17)).error().message(), "invalid tensor JSON");
}

TEST_F(InspectFile, ReadsAWholeModel) {
  // F16 with shape [3] is 3 x 2 = 6 bytes, matching the six data bytes appended below.
  const std::string text = R"({"w":)" + tensor(R"("F16")", "[3]", "[0,6]") + "}";
  zub::Bytes bytes = header_of(text);
  for (int i = 0; i < 6; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  const auto m = inspect_bytes(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The model's header holds exactly the first 8 + n bytes read from the file, without the data
  // that follows.
  EXPECT_EQ(m->header, header_of(text));
  ASSERT_EQ(m->tensors.size(), 1u);
  EXPECT_EQ(m->tensors[0].start, 8 + text.size());
  EXPECT_EQ(m->tensors[0].size, 6u);
}

}  // namespace
}  // namespace weights
