/*
 * Streams ZIP entries to a file and keeps what the central directory needs. Bytes written to an
 * EntryStream pass through entry_, which counts them and keeps their CRC-32, then an optional
 * raw-deflate Deflater, then Tally, which counts the bytes reaching the file, and finally
 * BufferedFile. ZipWriter::begin writes a local header with placeholder CRC and sizes; complete
 * finishes the deflater, patches that header from the counts and saves a Central; add_folder
 * writes a header with no data. finish writes the directory tail from the saved Centrals and hands
 * the file back.
 */
#include "zip/writer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "zip/writer_internal.h"

namespace zip {

namespace {

using zub::Error;
using zub::Result;

constexpr std::size_t kDeflateBuffer = 32 * 1024;
constexpr int kDeflateLevel = 6;

// Reported when a writer accepts zero bytes, which would otherwise make the write loops spin
// forever.
Error write_zero() { return Error(zub::ErrorKind::Other, "failed to write whole buffer"); }

Error zlib_error(const z_stream& z, int rc) {
  return Error::other(std::string("deflate failed: ") + (z.msg ? z.msg : zError(rc)));
}

zub::Bytes le32(std::uint32_t v) {
  zub::Bytes b;
  zub::put_le(b, v);
  return b;
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, zub::ByteView data) {
  while (!data.empty()) {
    // Fed to zlib in pieces of at most UINT_MAX bytes; empty data returns crc unchanged, so calls
    // chain from a start of 0.
    const std::size_t n = std::min<std::size_t>(data.size(), UINT_MAX);
    crc = static_cast<std::uint32_t>(::crc32_z(crc, data.data(), n));
    data = data.subspan(n);
  }
  return crc;
}

Result<void> Writer::write_all(zub::ByteView data) {
  while (!data.empty()) {
    const std::size_t n = ZUB_TRY(write(data));
    if (n == 0) return write_zero();
    data = data.subspan(n);
  }
  return zub::ok();
}

// ---- BufferedFile

BufferedFile::BufferedFile(zub::platform::File file, std::uint64_t position, std::size_t capacity)
    : file_(std::move(file)), position_(position), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

Result<std::size_t> BufferedFile::write(zub::ByteView data) {
  // Flushing first keeps buffer_ within capacity_ and keeps bytes in order, since a large write
  // below bypasses the buffer.
  if (buffer_.size() + data.size() > capacity_) ZUB_TRY(flush());
  if (data.size() >= capacity_) {
    // too big to be worth copying: straight to the file
    ZUB_TRY(file_.write_all(data));
    // position_ counts only bytes already on the file; buffered bytes are added when flushed.
    position_ += data.size();
    return data.size();
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return data.size();
}

Result<void> BufferedFile::flush() {
  if (buffer_.empty()) return zub::ok();
  ZUB_TRY(file_.write_all(buffer_));
  position_ += buffer_.size();
  buffer_.clear();
  return zub::ok();
}

Result<void> BufferedFile::patch(std::uint64_t offset, zub::ByteView data) {
  // If the header being patched were still in buffer_, a later flush would write the placeholders
  // over the patched bytes.
  ZUB_TRY(flush());
  return file_.write_all_at(data, offset);
}

// ---- Tally, Deflater, EntryWriter

Result<std::size_t> Tally::write(zub::ByteView data) {
  const std::size_t n = ZUB_TRY(out_.write(data));
  count_ += n;
  return n;
}

Deflater::Deflater(Writer& inner) : inner_(inner), out_(kDeflateBuffer) {
  // windowBits -15: raw deflate without the zlib wrapper
  ready_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (ready_) deflateEnd(&z_);
}

Result<void> Deflater::run(int mode) {
  if (!ready_) return Error::other("deflate failed: the encoder could not be set up");
  for (;;) {
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z_, mode);
    if (rc == Z_STREAM_ERROR) return zlib_error(z_, rc);
    const std::size_t produced = out_.size() - z_.avail_out;
    // Each chunk of output is passed on before deflate runs again, because out_ is reused on the
    // next pass.
    if (produced > 0) ZUB_TRY(inner_.write_all({out_.data(), produced}));
    if (mode == Z_FINISH) {
      if (rc == Z_STREAM_END) return zub::ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zlib_error(z_, rc);
      // Under Z_FINISH the loop repeats until zlib reports the end of the stream; Z_BUF_ERROR only
      // means no progress this pass.
      continue;
    }
    // output space left over means all input was taken
    if (z_.avail_out != 0 && z_.avail_in == 0) return zub::ok();
  }
}

Result<std::size_t> Deflater::write(zub::ByteView data) {
  if (data.empty()) return std::size_t{0};
  // avail_in is a uInt, so one call takes at most UINT_MAX bytes and reports that count;
  // EntryWriter's loop passes the rest.
  const std::size_t n = std::min<std::size_t>(data.size(), UINT_MAX);
  z_.next_in = const_cast<Bytef*>(data.data());
  z_.avail_in = static_cast<uInt>(n);
  auto r = run(Z_NO_FLUSH);
  // Cleared on success or failure, so zlib keeps no pointer into the caller's buffer.
  z_.next_in = nullptr;
  z_.avail_in = 0;
  if (!r.ok()) return std::move(r).take_error();
  return n;
}

// Only the layer below is flushed; deflate's pending output is drained by finish.
Result<void> Deflater::flush() { return inner_.flush(); }

Result<void> Deflater::finish() {
  z_.next_in = nullptr;
  z_.avail_in = 0;
  return run(Z_FINISH);
}

Result<std::size_t> EntryWriter::write(zub::ByteView data) {
  const std::size_t total = data.size();
  while (!data.empty()) {
    const std::size_t n = ZUB_TRY(inner_.write(data));
    if (n == 0) return write_zero();
    // Only the n bytes accepted below enter the CRC and count, so they describe exactly the
    // uncompressed data passed on.
    crc_ = crc32(crc_, data.first(n));
    count_ += n;
    data = data.subspan(n);
  }
  return total;
}

// ---- ZipWriter

EntryStream::EntryStream(BufferedFile& out, bool deflate)
    : tally_(out),
      deflater_(deflate ? std::make_unique<Deflater>(tally_) : nullptr),
      entry_(deflater_ ? static_cast<Writer&>(*deflater_) : static_cast<Writer&>(tally_)) {}

ZipWriter::ZipWriter(zub::platform::File file, std::uint64_t offset)
    : out_(std::make_unique<BufferedFile>(std::move(file), offset)), offset_(offset) {}

ZipWriter ZipWriter::create(zub::platform::File file) { return ZipWriter(std::move(file), 0); }

// Headers are later patched at absolute positions counted from offset, so it must match where the
// file's writes land.
ZipWriter make_writer_at(zub::platform::File file, std::uint64_t offset) {
  return ZipWriter(std::move(file), offset);
}

Result<std::size_t> ZipWriter::write_header(const EntryInfo& info, std::uint16_t method, bool zip64) {
  if (info.zip_name.size() > kMaxNameLength) return Error::invalid_data("name too long for ZIP");
  // Folders get only the time records, never a ZIP64 record.
  const zub::Bytes extra = info.kind == kFolder ? [&] {
    zub::Bytes e;
    time_fields(e, info.seconds, info.nanos);
    return e;
  }()
                                                : local_extra(zip64, info.seconds, info.nanos);
  ZUB_TRY(out_->write_all(local_header(info.zip_name, method, zip64, info.seconds, extra)));
  // The extra length lets callers find where the data starts and where ZIP64 sizes are patched.
  return extra.size();
}

Result<void> ZipWriter::add_folder(const EntryInfo& info) {
  EntryInfo folder = info;
  folder.kind = kFolder;
  const std::uint64_t header = offset_;
  const std::size_t extra = ZUB_TRY(write_header(folder, kStored, false));
  // A folder has no data, so the next entry starts right after its header, name and extra field.
  offset_ = header + kLocalHeaderSize + folder.zip_name.size() + extra;
  Central c;
  c.name = std::move(folder.zip_name);
  c.has_mode = folder.has_mode;
  c.mode = folder.mode & 0777;
  c.seconds = folder.seconds;
  c.nanos = folder.nanos;
  c.header_offset = header;
  c.method = kStored;
  c.kind = kFolder;
  centrals_.push_back(std::move(c));
  return zub::ok();
}

Result<std::unique_ptr<EntryStream>> ZipWriter::begin(const EntryInfo& info, std::uint64_t length,
                                                      std::uint16_t method) {
  // ZIP64 is chosen from the declared length before any data exists; complete rejects a non-ZIP64
  // entry whose deflated size passes 32 bits.
  const bool zip64 = length > kZip64Threshold;
  std::unique_ptr<EntryStream> entry(new EntryStream(*out_, method == kDeflated));
  entry->info_ = info;
  entry->expected_length_ = length;
  entry->method_ = method;
  entry->zip64_ = zip64;
  // offset_ moves only in complete, so each stream must be completed before the next begin or
  // add_folder, or two entries would share one header offset.
  entry->header_offset_ = offset_;
  entry->extra_length_ = ZUB_TRY(write_header(info, method, zip64));
  return entry;
}

Result<void> ZipWriter::complete(std::unique_ptr<EntryStream> entry) {
  if (entry->deflater_) ZUB_TRY(entry->deflater_->finish());
  const std::uint64_t compressed = entry->tally_.count();
  const std::uint64_t uncompressed = entry->entry_.count();
  const std::uint32_t crc = entry->entry_.crc();
  // The ZIP64 choice rested on the declared length, so a stream that got more or fewer bytes is
  // rejected.
  if (uncompressed != entry->expected_length_) return Error::invalid_data("entry size changed while writing the ZIP");
  if (!entry->zip64_ && compressed >= (std::uint64_t{1} << 32)) return Error::invalid_data("entry grew past the ZIP limit");

  const std::uint64_t h = entry->header_offset_;
  const std::size_t name_length = entry->info_.zip_name.size();
  ZUB_TRY(out_->patch(h + 14, le32(crc)));
  if (!entry->zip64_) {
    zub::Bytes sizes;
    zub::put_le<std::uint32_t>(sizes, static_cast<std::uint32_t>(compressed));
    zub::put_le<std::uint32_t>(sizes, static_cast<std::uint32_t>(uncompressed));
    ZUB_TRY(out_->patch(h + 18, sizes));
  } else {
    zub::Bytes sizes;
    zub::put_le<std::uint64_t>(sizes, uncompressed);
    zub::put_le<std::uint64_t>(sizes, compressed);
    // Past the 30-byte header, the name and the record's 4-byte tag and length; uncompressed comes
    // first here, the reverse of the 32-bit fields at 18.
    ZUB_TRY(out_->patch(h + kLocalHeaderSize + name_length + 4, sizes));
  }
  // Example: name "a.txt", a 45-byte extra (both time records, no ZIP64) and 100 compressed bytes
  // put the next header at h + 30 + 5 + 45 + 100 = h + 180.
  offset_ = h + kLocalHeaderSize + name_length + entry->extra_length_ + compressed;

  Central c;
  c.name = std::move(entry->info_.zip_name);
  c.has_mode = entry->info_.has_mode;
  c.mode = entry->info_.mode & 0777;
  c.seconds = entry->info_.seconds;
  c.nanos = entry->info_.nanos;
  c.compressed = compressed;
  c.uncompressed = uncompressed;
  c.header_offset = h;
  c.crc = crc;
  c.method = entry->method_;
  c.kind = entry->info_.kind;
  centrals_.push_back(std::move(c));
  return zub::ok();
}

Result<zub::platform::File> ZipWriter::finish() && {
  // offset_ now points just past the last entry's data, where the central directory begins.
  const zub::Bytes tail = directory_tail(centrals_, offset_);
  // The Centrals are released before writing so their memory is not held alongside the tail.
  centrals_.clear();
  centrals_.shrink_to_fit();
  ZUB_TRY(out_->write_all(tail));
  ZUB_TRY(out_->flush());
  return out_->release_file();
}

}  // namespace zip
