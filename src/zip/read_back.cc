/*
 * Reads a ZIP back entry by entry and checks each entry against the records that describe it.
 * read_entries finds the central directory through find_directory and reads it in one allocation.
 * For each central header it folds in ZIP64 values with read_extra and checks the local header.
 * Then it streams the data: DataReader supplies at most the compressed size, ContentReader passes
 * it through or inflates it, and a callback hashes, CRCs and counts each piece. compare pairs the
 * Expected entries built by the expected_* helpers with the read entries by position, and
 * verify_file joins opening, reading and comparing.
 */
#include "zip/read_back.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "util/text.h"
#include "zip/writer.h"

namespace zip {

namespace {

using zub::Error;
using zub::load_le;
using zub::Result;

// The end record plus the longest comment it may carry.
constexpr std::size_t kTailSearch = kEndRecordSize + 0xFFFF;
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
// The largest ZIP64 central directory accepted is 4 GiB. Exactly 2^32 passes here and is then
// checked against the file's length.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{1} << 32;
constexpr std::uint8_t kHostUnix = 3;

Error invalid(std::string m) { return Error::invalid_data(std::move(m)); }

// Exactly buf.size() bytes at offset, else the system's unexpected-end error.
Result<void> read_at(const zub::platform::File& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  return file.read_exact_at(buf, offset);
}

// The entry's stored data: at most `limit` bytes from `offset`, through an
// 8 KiB buffer. A file that ends first simply ends the data.
class DataReader {
 public:
  // Holds a reference to file, which must outlive the reader; limit is the entry's compressed size
  // from its central header.
  DataReader(const zub::platform::File& file, std::uint64_t offset, std::uint64_t limit)
      : file_(file), offset_(offset), left_(limit), buffer_(kReadBuffer) {}

  // The next bytes of the data; empty at its end.
  Result<zub::ByteView> next() {
    if (left_ == 0) return zub::ByteView{};
    // Each read asks for the smaller of what is left and 8 KiB, and a short pread advances only by
    // what it returned. Example: a limit of 20,000 gives reads of 8,192, 8,192 and 3,616 bytes on
    // a long enough file.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    const std::size_t n = ZUB_TRY(zub::platform::current().pread(file_.fd(), {buffer_.data(), want}, offset_));
    // Zero bytes means the file has ended. left_ is zeroed so later calls also return empty, and
    // the caller's size and CRC checks catch the shortfall.
    if (n == 0) {
      left_ = 0;
      return zub::ByteView{};
    }
    offset_ += n;
    left_ -= n;
    // The view points into buffer_ and is valid only until the next call.
    return zub::ByteView{buffer_.data(), n};
  }

 private:
  const zub::platform::File& file_;
  std::uint64_t offset_;
  std::uint64_t left_;
  zub::Bytes buffer_;
};

// Streams an entry's content through `sink` in pieces of up to 64 KiB.
class ContentReader {
 public:
  ContentReader(DataReader& data, std::uint16_t method) : data_(data), method_(method), out_(kPiece) {
    // A window of -15 asks zlib for raw deflate with no zlib header or trailer, the form ZIP
    // stores. ready_ records whether setup succeeded, so the destructor ends only a stream that
    // was set up.
    if (method_ == kDeflated) ready_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~ContentReader() {
    if (ready_) inflateEnd(&z_);
  }
  // Copies are deleted because the z_stream's internal state must be ended exactly once.
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  template <class Sink>
  Result<void> run(Sink&& sink) {
    // Stored data goes to the sink as read, in pieces of up to 8 KiB; the caller checks size and
    // CRC afterwards.
    if (method_ == kStored) {
      for (;;) {
        const zub::ByteView piece = ZUB_TRY(data_.next());
        if (piece.empty()) return zub::ok();
        sink(piece);
      }
    }
    if (!ready_) return Error::other("inflate could not be set up");
    zub::ByteView input;
    bool input_done = false;
    for (;;) {
      // New input is fetched only once the last piece is used up. An empty piece from the reader
      // marks the input as exhausted.
      if (input.empty() && !input_done) {
        input = ZUB_TRY(data_.next());
        input_done = input.empty();
      }
      z_.next_in = const_cast<Bytef*>(input.data());
      z_.avail_in = static_cast<uInt>(input.size());
      // The whole output buffer is offered again each round, so the sink must use each piece
      // before the next round.
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Keeps only the input inflate left unconsumed; the consumed count is the piece's size minus
      // avail_in.
      input = input.subspan(input.size() - z_.avail_in);
      const std::size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) sink(zub::ByteView{out_.data(), produced});
      // The end of the stream stops reading even when compressed bytes remain within the limit;
      // those bytes are never read.
      if (rc == Z_STREAM_END) return zub::ok();
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return Error::invalid_input("corrupt deflate stream");
      // Running out of memory is thrown as bad_alloc, not returned as an error.
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      // A cut stream ends here once the reader has nothing more and all fetched input is used, as
      // a half-length deflate stream shows.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0)) {
        // no progress: either more input is needed or there is none left
        if (input_done && input.empty()) return Error::unexpected_eof("incomplete deflate stream");
      } else if (rc != Z_OK) {
        return Error::invalid_input("corrupt deflate stream");
      }
    }
  }

 private:
  DataReader& data_;
  std::uint16_t method_;
  z_stream z_{};
  bool ready_ = false;
  zub::Bytes out_;
};

// Where the central directory lies and how many headers it holds, as the end record or its ZIP64
// form states. read_entries checks all three against the file before use.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

Result<Directory> find_directory(const zub::platform::File& file, std::uint64_t length) {
  // At most the last kEndRecordSize + 65,535 bytes are read, so the cost is one bounded buffer
  // whatever the file length; a shorter file is read whole.
  const std::size_t tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(length, kTailSearch));
  zub::Bytes tail(tail_length);
  ZUB_TRY(read_at(file, tail, length - tail_length));
  if (tail_length < kEndRecordSize) return invalid("ZIP end record not found");
  // The search starts at the last position where a whole end record fits and walks backward. The
  // signature nearest the end wins, and one with too few bytes after it is never seen.
  std::size_t pos = tail_length - kEndRecordSize;
  for (;;) {
    if (load_le<std::uint32_t>(&tail[pos]) == kEndSignature) break;
    if (pos == 0) return invalid("ZIP end record not found");
    --pos;
  }
  const std::uint8_t* end = &tail[pos];
  Directory d;
  // Offsets 10, 12 and 16 of the end record hold the total entry count, the directory size and the
  // directory offset.
  d.count = load_le<std::uint16_t>(end + 10);
  d.size = load_le<std::uint32_t>(end + 12);
  d.offset = load_le<std::uint32_t>(end + 16);
  // The ZIP64 records are looked up only when one of the three is at its saturated limit;
  // otherwise the 16- and 32-bit values stand.
  if (d.count != kMaxCount16 && d.size != kMax32 && d.offset != kMax32) return d;

  // end_at is the end record's position in the file, and the ZIP64 locator must sit directly
  // before it.
  const std::uint64_t end_at = length - tail_length + pos;
  if (end_at < kZip64LocatorSize) return invalid("ZIP64 locator missing");
  std::uint8_t locator[kZip64LocatorSize];
  ZUB_TRY(read_at(file, locator, end_at - kZip64LocatorSize));
  if (load_le<std::uint32_t>(locator) != kZip64LocatorSignature) return invalid("ZIP64 locator missing");
  std::uint8_t record[kZip64EndSize];
  // The locator's eight bytes at offset 8 give the ZIP64 end record's position. A position past
  // the file fails in read_at with the system's error.
  ZUB_TRY(read_at(file, record, load_le<std::uint64_t>(locator + 8)));
  if (load_le<std::uint32_t>(record) != kZip64EndSignature) return invalid("ZIP64 end record missing");
  // The 64-bit count, size and offset replace all three values, not just the saturated ones.
  d.count = load_le<std::uint64_t>(record + 32);
  d.size = load_le<std::uint64_t>(record + 40);
  d.offset = load_le<std::uint64_t>(record + 48);
  if (d.size > kMaxDirectory) return invalid("ZIP central directory too large");
  return d;
}

// The ZIP64 values of one central header: each field that is 0xFFFFFFFF
// takes the next u64 of the first 0x0001 record.
Result<void> read_extra(zub::ByteView extra, std::uint64_t& uncompressed, std::uint64_t& compressed,
                        std::uint64_t& offset) {
  // Walks records of tag, length and data. A remainder of fewer than 4 bytes ends the walk without
  // error.
  while (extra.size() >= 4) {
    const std::uint16_t tag = load_le<std::uint16_t>(extra.data());
    const std::uint16_t len = load_le<std::uint16_t>(extra.data() + 2);
    // Comparing len with size - 4 cannot overflow, because the loop condition keeps size at 4 or
    // more.
    if (len > extra.size() - 4) return invalid("bad ZIP extra field");
    zub::ByteView data = extra.subspan(4, len);
    if (tag == 0x0001) {
      // Only saturated fields take a value, in the fixed order uncompressed, compressed, offset.
      // Example: with only the compressed size saturated, the record's first u64 becomes the
      // compressed size.
      for (std::uint64_t* v : {&uncompressed, &compressed, &offset}) {
        if (*v != kMax32) continue;
        if (data.size() < 8) return invalid("bad ZIP64 field");
        *v = load_le<std::uint64_t>(data.data());
        data = data.subspan(8);
      }
    }
    extra = extra.subspan(4 + std::size_t{len});
  }
  return zub::ok();
}

}  // namespace

Result<std::vector<ReadEntry>> read_entries(const zub::platform::File& file) {
  const struct stat st = ZUB_TRY(file.stat());
  // A negative size from stat is treated as an empty file.
  const std::uint64_t length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const Directory dir = ZUB_TRY(find_directory(file, length));

  // a directory the file cannot hold is never allocated
  if (dir.offset > length || dir.size > length - dir.offset) {
    // The message is the one a short exact read gives. The offset is tested first, so length -
    // offset cannot wrap.
    return Error::unexpected_eof("failed to fill whole buffer");
  }
  zub::Bytes central(static_cast<std::size_t>(dir.size));
  ZUB_TRY(read_at(file, central, dir.offset));

  std::vector<ReadEntry> out;
  std::size_t p = 0;
  // The count comes from the file, so each pass first checks that a whole header still fits. A
  // count larger than the headers present ends in "truncated".
  for (std::uint64_t i = 0; i < dir.count; ++i) {
    if (central.size() - p < kCentralHeaderSize) return invalid("ZIP central directory truncated");
    const std::uint8_t* h = &central[p];
    if (load_le<std::uint32_t>(h) != kCentralSignature) return invalid("bad ZIP central directory entry");
    // Byte 5 is the high byte of "version made by", the host system. After it come the method at
    // 10, CRC at 16, sizes at 20 and 24, three lengths at 28 to 32, external attributes at 38 and
    // the local header offset at 42.
    const std::uint8_t host = h[5];
    const std::uint16_t method = load_le<std::uint16_t>(h + 10);
    const std::uint32_t crc = load_le<std::uint32_t>(h + 16);
    std::uint64_t compressed = load_le<std::uint32_t>(h + 20);
    std::uint64_t uncompressed = load_le<std::uint32_t>(h + 24);
    const std::size_t name_length = load_le<std::uint16_t>(h + 28);
    const std::size_t extra_length = load_le<std::uint16_t>(h + 30);
    const std::size_t comment_length = load_le<std::uint16_t>(h + 32);
    const std::uint32_t external = load_le<std::uint32_t>(h + 38);
    std::uint64_t local = load_le<std::uint32_t>(h + 42);
    const std::size_t variable = name_length + extra_length + comment_length;
    // Compared against the room left after the fixed header, so the three lengths need not be
    // added to p before the check.
    if (central.size() - p - kCentralHeaderSize < variable) return invalid("ZIP central directory truncated");
    const std::string_view name(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_length);
    if (!zub::is_utf8(name)) return invalid("ZIP name is not UTF-8");
    // The extra field follows the name; the comment after it is skipped only by advancing p.
    ZUB_TRY(read_extra({h + kCentralHeaderSize + name_length, extra_length}, uncompressed, compressed, local));
    p += kCentralHeaderSize + variable;

    ReadEntry e;
    e.name = std::string(name);
    // For a Unix host, the upper 16 bits of the external attributes hold the st_mode.
    const std::uint32_t unix_mode = external >> 16;
    // A trailing '/' makes a folder whatever the host. Otherwise only Unix type bits decide
    // (0xA000 a link, 0x4000 a folder), and any other host leaves kFile.
    if (!name.empty() && name.back() == '/') {
      e.kind = kFolder;
    } else if (host == kHostUnix) {
      const std::uint32_t type = unix_mode & 0xF000;
      e.kind = type == 0xA000 ? kSymlink : type == 0x4000 ? kFolder : kFile;
    }
    if (host == kHostUnix) {
      e.has_mode = true;
      // 07777 keeps the setuid, setgid and sticky bits, so external 0104755 << 16 reads back as
      // 04755.
      e.mode = unix_mode & 07777;
    }

    std::uint8_t header[kLocalHeaderSize];
    // The local header is checked before the method, so a bad local offset is reported even for an
    // unsupported method.
    ZUB_TRY(read_at(file, header, local));
    if (load_le<std::uint32_t>(header) != kLocalSignature) return invalid("bad ZIP local header");
    if (method != kStored && method != kDeflated) return invalid("unsupported ZIP method");
    // Data begins after the local header's own name and extra lengths (offsets 26 and 28), which
    // may differ from the central header's.
    const std::uint64_t data_at = local + kLocalHeaderSize + load_le<std::uint16_t>(header + 26) +
                                  load_le<std::uint16_t>(header + 28);

    // Reading stops at the compressed size or at the end of the file, whichever comes first; then
    // only size and CRC decide.
    DataReader data(file, data_at, compressed);
    ContentReader content(data, method);
    zub::blake3::Hasher hasher;
    std::uint32_t content_crc = 0;
    std::uint64_t count = 0;
    // The callback sees the uncompressed pieces in order, and the CRC starts from 0 and carries
    // across pieces.
    ZUB_TRY(content.run([&](zub::ByteView piece) {
      hasher.update(piece);
      content_crc = crc32(content_crc, piece);
      count += piece.size();
    }));
    // Both must match the central header. A short read, bytes beyond the content or a changed byte
    // ends here whenever the decoder raises no error of its own.
    if (count != uncompressed || content_crc != crc) {
      return invalid(fmt::format("ZIP entry {} does not match its CRC or size", zub::display_text(e.name)));
    }
    e.size = count;
    e.digest = hasher.finalize();
    out.push_back(std::move(e));
  }
  return out;
}

Expected expected_folder(std::string_view name) {
  // A folder has no content, so it expects the digest of empty input, and its ZIP name takes
  // folder_name's form ("b//" becomes "b/").
  return {std::string(name), folder_name(name), kFolder, zub::blake3::hash({})};
}

Expected expected_symlink(std::string_view name, std::string_view target) {
  return {std::string(name), std::string(name), kSymlink, zub::blake3::hash(zub::as_bytes(target))};
}

Expected expected_file(std::string_view name, const zub::blake3::Digest& digest) {
  return {std::string(name), std::string(name), kFile, digest};
}

Result<void> compare(std::span<const Expected> exported, std::span<const ReadEntry> read) {
  // Entries are paired by position, so the read order must equal the export order; mode and size
  // are never compared.
  if (exported.size() != read.size()) return invalid("ZIP verification: wrong number of entries");
  for (std::size_t i = 0; i < exported.size(); ++i) {
    const Expected& want = exported[i];
    const ReadEntry& got = read[i];
    // The message names the archive name, not the ZIP name.
    if (got.name != want.zip_name || got.kind != want.kind || got.digest != want.digest) {
      return invalid(fmt::format("ZIP verification failed for {}", zub::display_text(want.archive_name)));
    }
  }
  return zub::ok();
}

Result<void> verify_file(const std::string& path, std::span<const Expected> exported) {
  zub::platform::File file = ZUB_TRY(zub::platform::File::open(path, O_RDONLY));
  // The file is closed before the read result is looked at, so a failed close is returned even
  // when the read also failed.
  auto read = read_entries(file);
  ZUB_TRY(file.close());
  if (!read.ok()) return std::move(read).take_error();
  return compare(exported, read.value());
}

}  // namespace zip
