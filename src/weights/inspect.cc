/*
 * Validates safetensors files. The layout is an 8-byte little-endian header length, then a JSON
 * header object mapping tensor names to dtype, shape and data_offsets, then the tensor data.
 * inspect reads the length and the header and hands them to check_header, which parses them with a
 * streaming SAX reader that keeps only those three members. check_header then checks each tensor
 * in key order, and finally requires the sorted tensors to cover the data area exactly: no gap, no
 * overlap, no trailing bytes. The first failure ends the check.
 */
#include "weights/inspect.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "weights/inspect_internal.h"

namespace weights {
namespace {

using zub::Error;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// An array as read: the entries that are non-negative integers of 64 bits, and
// the position of the first entry that is not.
struct ArrayRead {
  // A bad entry still gets a 0 placeholder here, so positions keep matching the JSON array.
  std::vector<std::uint64_t> values;
  // Set when the array closes; it includes the placeholders for bad entries.
  std::size_t count = 0;
  std::size_t first_bad = kNone;
};

// One member of a tensor object as read.
struct FieldRead {
  // Missing means the member never appeared; Other means its value has the wrong type.
  enum class Kind { Missing, String, Array, Other } kind = Kind::Missing;
  std::string text;
  ArrayRead array;
};

struct TensorRead {
  FieldRead dtype, shape, offsets;
};

// A SAX reader that keeps only what the checks look at. It never recurses, and it
// stops at a repeated key in any object or at nesting beyond kMaxJsonDepth, so
// neither a deep nor an ambiguous header reaches the checks.
class HeaderReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool is_object = false;
  std::size_t members = 0;
  // std::map keeps keys in byte order, so the first tensor to fail in that order gives the error.
  std::map<std::string, TensorRead> tensors;  // by key, in byte order

  bool null() override { return scalar(Scalar::Other); }
  bool boolean(bool) override { return scalar(Scalar::Other); }
  // only numbers written with a minus sign arrive here
  bool number_integer(number_integer_t) override { return scalar(Scalar::Other); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Scalar::Unsigned, v); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other); }
  bool string(string_t& s) override { return scalar(Scalar::String, 0, &s); }
  // Returning false aborts the parse.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Repeats are checked in every object, including skipped ones.
    if (!f.keys.insert(k).second) return false;  // repeated key
    if (f.kind == Frame::Kind::Top) {
      ++members;
      pending_tensor_ = nullptr;
      // Any key other than __metadata__ gets a TensorRead at once. If its value turns out not to
      // be an object, all three fields stay Missing, and the check reports "missing tensor dtype".
      if (k != "__metadata__") pending_tensor_ = &tensors[k];
    } else if (f.kind == Frame::Kind::Tensor) {
      // Unknown members leave pending null, so their values are ignored.
      f.pending = k == "dtype" ? &f.tensor->dtype
                  : k == "shape" ? &f.tensor->shape
                  : k == "data_offsets" ? &f.tensor->offsets
                  : nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Scalar { Unsigned, String, Other };

  struct Frame {
    enum class Kind { Top, Tensor, Array, Skip } kind;
    std::unordered_set<std::string> keys;  // objects only
    TensorRead* tensor = nullptr;          // Tensor
    FieldRead* pending = nullptr;          // Tensor: the member whose value comes next
    ArrayRead* array = nullptr;            // Array
  };

  // A scalar value in the current context.
  bool scalar(Scalar s, std::uint64_t v = 0, std::string* text = nullptr) {
    // A header that is a lone scalar leaves is_object false.
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::Tensor && f.pending) {
      if (s == Scalar::String) {
        f.pending->kind = FieldRead::Kind::String;
        f.pending->text = std::move(*text);
      } else {
        f.pending->kind = FieldRead::Kind::Other;
      }
      // Cleared so that a later value cannot land in this field.
      f.pending = nullptr;
    } else if (f.kind == Frame::Kind::Array) {
      if (s == Scalar::Unsigned)
        f.array->values.push_back(v);
      else
        mark_bad(*f.array);
    }
    return true;
  }

  static void mark_bad(ArrayRead& a) {
    if (a.first_bad == kNone) a.first_bad = a.values.size();
    a.values.push_back(0);
  }

  // A container value in the current context: what to make of its contents.
  bool open(bool is_object_value) {
    // The top object counts toward the depth limit.
    if (stack_.size() >= kMaxJsonDepth) return false;
    // Containers whose contents do not matter still get a Skip frame, so each close pops the frame
    // its open pushed.
    Frame next{Frame::Kind::Skip, {}, nullptr, nullptr, nullptr};
    if (stack_.empty()) {
      if (is_object_value) {
        is_object = true;
        next.kind = Frame::Kind::Top;
      }
    } else {
      Frame& f = stack_.back();
      if (f.kind == Frame::Kind::Top && pending_tensor_ && is_object_value) {
        next.kind = Frame::Kind::Tensor;
        next.tensor = pending_tensor_;
      } else if (f.kind == Frame::Kind::Tensor && f.pending) {
        if (!is_object_value) {
          f.pending->kind = FieldRead::Kind::Array;
          next.kind = Frame::Kind::Array;
          next.array = &f.pending->array;
        } else {
          // An object given as dtype, shape or data_offsets is marked Other, and its contents are
          // skipped.
          f.pending->kind = FieldRead::Kind::Other;
        }
        f.pending = nullptr;
      } else if (f.kind == Frame::Kind::Array) {
        // A nested container inside shape or data_offsets counts as a bad entry.
        mark_bad(*f.array);
      }
      // The top-level value has been consumed; clearing pending_tensor_ keeps the next container
      // from reusing it.
      if (f.kind == Frame::Kind::Top) pending_tensor_ = nullptr;
    }
    stack_.push_back(std::move(next));
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::Array) f.array->count = f.array->values.size();
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  TensorRead* pending_tensor_ = nullptr;
};

zub::Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return Error::invalid_data("tensor size overflow");
  return r;
}

// The checks of one tensor member, in the order their messages are listed.
zub::Result<Tensor> check_tensor(const std::string& name, const TensorRead& t,
                                 std::uint64_t data_begin, std::uint64_t data_length) {
  if (t.dtype.kind != FieldRead::Kind::String) return Error::invalid_data("missing tensor dtype");
  const auto type = element_type(t.dtype.text);
  if (!type) return Error::invalid_data("unsupported tensor dtype");
  if (t.shape.kind != FieldRead::Kind::Array) return Error::invalid_data("missing tensor shape");
  if (t.shape.array.first_bad != kNone) return Error::invalid_data("bad dimension");
  const std::vector<std::uint64_t>& shape = t.shape.array.values;
  std::uint64_t count = 1;
  // A zero dimension sets the count to 0 without multiplying, so [0, big, big] cannot overflow.
  // Otherwise, for example, shape [2, 3] with a width of 4 gives 24 bytes.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end())
    count = 0;
  else
    for (const std::uint64_t d : shape) count = ZUB_TRY(checked_mul(count, d));
  const std::uint64_t size = ZUB_TRY(checked_mul(count, type->width));

  const ArrayRead& offsets = t.offsets.array;
  if (t.offsets.kind != FieldRead::Kind::Array || offsets.count != 2)
    return Error::invalid_data("bad tensor offsets");
  // first_bad 0 means the start entry is not a non-negative integer; 1 means the end entry is not.
  if (offsets.first_bad == 0) return Error::invalid_data("bad tensor start");
  if (offsets.first_bad == 1) return Error::invalid_data("bad tensor end");
  const std::uint64_t begin = offsets.values[0], end = offsets.values[1];
  // Offsets are relative to the data area. A 24-byte tensor at [0, 24] passes if the data area
  // holds at least 24 bytes.
  if (begin > end || end - begin != size || end > data_length)
    return Error::invalid_data("tensor lies outside file or disagrees with shape");

  Tensor out;
  out.name = name;
  out.dtype = t.dtype.text;
  out.shape = shape;
  // Here the start becomes an absolute file position.
  out.start = data_begin + begin;
  out.size = size;
  out.layout = type->layout;
  return out;
}

}  // namespace

bool has_model_extension(std::string_view path) {
  // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
  const std::size_t dot = name.rfind('.');
  // Rejects names with no dot, names whose only dot leads (".safetensors"), and "..".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string_view ext = name.substr(dot + 1);
  constexpr std::string_view kExt = "safetensors";
  if (ext.size() != kExt.size()) return false;
  // Compares the extension case-insensitively for ASCII letters only.
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != kExt[i]) return false;
  }
  return true;
}

std::optional<ElementType> element_type(std::string_view dtype) {
  struct Entry {
    std::string_view dtype;
    ElementType type;
  };
  static constexpr Entry kTypes[] = {
      {"BOOL", {1, 0}}, {"U8", {1, 0}},  {"I8", {1, 0}},  {"BF16", {2, 1}}, {"F16", {2, 2}},
      {"U16", {2, 0}},  {"I16", {2, 0}}, {"F32", {4, 3}}, {"U32", {4, 0}},  {"I32", {4, 0}},
      {"F64", {8, 0}},  {"U64", {8, 0}}, {"I64", {8, 0}},
  };
  // Linear lookup by exact, case-sensitive name; an unknown dtype gives nullopt.
  for (const Entry& e : kTypes)
    if (e.dtype == dtype) return e.type;
  return std::nullopt;
}

namespace internal {

zub::Result<Model> check_header(zub::Bytes header, std::uint64_t file_size) {
  // The header includes the 8-byte length prefix; at least 9 bytes guarantees some JSON text.
  if (header.size() < 9 || header.size() > file_size)
    return Error::invalid_data("invalid safetensors header length");
  const std::uint64_t n = header.size() - 8;
  const zub::ByteView text = zub::ByteView(header).subspan(8);
  // The text must start with '{' directly, with no leading whitespace.
  if (text.empty() || text[0] != '{') return Error::invalid_data("invalid safetensors header");

  HeaderReader reader;
  bool parsed = false;
  try {
    // Strict mode makes anything after the top value a parse failure; exceptions thrown by the
    // library are caught below as failures too.
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                       nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    parsed = false;
  }
  if (!parsed) return Error::invalid_data("invalid tensor JSON");
  if (!reader.is_object) return Error::invalid_data("tensor header must be an object");
  // The member count includes __metadata__.
  if (reader.members > kMaxTensors) return Error::invalid_data("too many tensors");

  const std::uint64_t data_begin = 8 + n;
  // This cannot underflow, since the header size was checked against file_size above.
  const std::uint64_t data_length = file_size - data_begin;
  Model model;
  model.tensors.reserve(reader.tensors.size());
  for (const auto& [name, t] : reader.tensors)
    model.tensors.push_back(ZUB_TRY(check_tensor(name, t, data_begin, data_length)));
  reader.tensors.clear();

  const auto by_start = [](const Tensor& a, const Tensor& b) {
    // Ties on start are broken by size, so a zero-size tensor sorts before a non-empty one at the
    // same start. For example, a 0-byte and a 24-byte tensor both at data_begin tile without a
    // gap.
    return a.start != b.start ? a.start < b.start : a.size < b.size;
  };
  std::stable_sort(model.tensors.begin(), model.tensors.end(), by_start);
  std::uint64_t at = data_begin;
  for (const Tensor& t : model.tensors) {
    if (t.start != at) return Error::invalid_data("tensor data overlaps or has holes");
    at = t.start + t.size;  // within the file: checked per tensor
  }
  // The last tensor must end at the end of the file; with no tensors at all, the header itself
  // must end the file.
  if (at != file_size) return Error::invalid_data("unindexed tensor data");
  // The header is moved into the model only after every check has passed.
  model.header = std::move(header);
  return model;
}

}  // namespace internal

zub::Result<Model> inspect(const zub::platform::File& file) {
  const struct stat st = ZUB_TRY(file.stat());
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < 8) return Error::invalid_data("invalid safetensors header length");
  std::uint8_t length_field[8];
  ZUB_TRY(file.read_exact_at(length_field, 0));
  const std::uint64_t n = zub::load_le<std::uint64_t>(length_field);
  // The length is bounded by kMaxHeaderLength and by the file size before the buffer is allocated,
  // so a huge length field cannot force a large allocation.
  if (n < 1 || n > kMaxHeaderLength || n > file_size - 8)
    return Error::invalid_data("invalid safetensors header length");
  zub::Bytes header(8 + n);
  // Reads the prefix again together with the JSON, because check_header expects both.
  ZUB_TRY(file.read_exact_at(header, 0));
  return internal::check_header(std::move(header), file_size);
}

}  // namespace weights
