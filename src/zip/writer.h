// The ZIP writer: entries go in one at a time, each local header is written
// before its data and patched once the data is through, and `finish` writes
// the central directory and end records (layout in zip/records.h).
//
// Every byte passes an 8 KiB buffer over the open file. Data goes out at the
// file's own position; the header patches are positioned writes, so the file
// position always stays at the end of what was written. One thread uses a
// writer and its entry streams; an EntryStream refers to its ZipWriter, which
// must outlive it. After any error the writer is to be abandoned: the file
// then holds an incomplete ZIP (the caller removes it).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/platform.h"
#include "zip/records.h"

namespace zip {

// A byte-stream writer: `write` may accept only part of the data.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of `data` and returns how much was accepted.
  virtual zub::Result<std::size_t> write(zub::ByteView data) = 0;
  // Writes out whatever is held in buffers.
  virtual zub::Result<void> flush() = 0;
  // Writes all of `data`; a writer that accepts 0 bytes fails with "failed to
  // write whole buffer".
  zub::Result<void> write_all(zub::ByteView data);
};

// Buffered writer over an open file, writing at the file's position.
class BufferedFile final : public Writer {
 public:
  // `position` is the file position the next byte lands on.
  BufferedFile(zub::platform::File file, std::uint64_t position, std::size_t capacity = 8192);
  zub::Result<std::size_t> write(zub::ByteView data) override;
  zub::Result<void> flush() override;
  // Writes out the buffer, then `data` at `offset`; the position is unchanged.
  zub::Result<void> patch(std::uint64_t offset, zub::ByteView data);
  // Where the next byte will land.
  std::uint64_t position() const { return position_ + buffer_.size(); }
  // The file; the buffer must have been written out.
  zub::platform::File release_file() { return std::move(file_); }

 private:
  zub::platform::File file_;
  std::uint64_t position_;  // file position after the bytes already written out
  std::size_t capacity_;
  zub::Bytes buffer_;
};

// Counts the bytes that pass into the buffered output: after an entry's data
// it is the entry's compressed size.
class Tally final : public Writer {
 public:
  explicit Tally(BufferedFile& out) : out_(out) {}
  zub::Result<std::size_t> write(zub::ByteView data) override;
  zub::Result<void> flush() override { return out_.flush(); }
  std::uint64_t count() const { return count_; }

 private:
  BufferedFile& out_;
  std::uint64_t count_ = 0;
};

// Raw DEFLATE (RFC 1951, no zlib header) at level 6 with a 32 KiB output
// buffer, into an inner writer. Not movable: zlib keeps a pointer to it.
class Deflater final : public Writer {
 public:
  explicit Deflater(Writer& inner);
  ~Deflater() override;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  zub::Result<std::size_t> write(zub::ByteView data) override;
  zub::Result<void> flush() override;
  // Writes out everything held and the end of the stream.
  zub::Result<void> finish();

 private:
  zub::Result<void> run(int mode);
  Writer& inner_;
  z_stream z_{};
  bool ready_ = false;
  zub::Bytes out_;
};

// The writer an entry's content is poured into: CRC-32 and count of exactly
// the bytes its inner writer accepted.
class EntryWriter final : public Writer {
 public:
  explicit EntryWriter(Writer& inner) : inner_(inner) {}
  // Writes all of `data` (or fails).
  zub::Result<std::size_t> write(zub::ByteView data) override;
  zub::Result<void> flush() override { return inner_.flush(); }
  std::uint32_t crc() const { return crc_; }
  std::uint64_t count() const { return count_; }

 private:
  Writer& inner_;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
};

// The fixed facts of one entry, known before its data.
struct EntryInfo {
  std::string zip_name;  // a folder's ends in "/" (see folder_name)
  std::uint8_t kind = kFile;
  bool has_mode = false;
  std::uint32_t mode = 0;  // masked with 0o777 on the way in
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

class ZipWriter;

// One file or symbolic link entry being written: pour its content into
// `content()`, then hand it to ZipWriter::complete.
class EntryStream {
 public:
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  Writer& content() { return entry_; }
  zub::Result<void> write_all(zub::ByteView data) { return entry_.write_all(data); }

 private:
  friend class ZipWriter;
  EntryStream(BufferedFile& out, bool deflate);

  EntryInfo info_;
  std::uint64_t expected_length_ = 0;
  std::uint16_t method_ = kStored;
  bool zip64_ = false;
  std::uint64_t header_offset_ = 0;
  std::size_t extra_length_ = 0;
  Tally tally_;
  std::unique_ptr<Deflater> deflater_;
  EntryWriter entry_;
};

class ZipWriter {
 public:
  // A writer over an open, empty file: no records, offset 0.
  static ZipWriter create(zub::platform::File file);

  // Writes a folder entry: stored, no data, CRC-32 and sizes 0, never ZIP64.
  // "name too long for ZIP" above 65,535 bytes of name.
  zub::Result<void> add_folder(const EntryInfo& info);

  // Writes the local header of a file or symbolic link whose content will be
  // `length` bytes, stored (method 0) or deflated (8); ZIP64 when `length`
  // is above 0xEFFFFFFF. "name too long for ZIP" above 65,535 bytes.
  zub::Result<std::unique_ptr<EntryStream>> begin(const EntryInfo& info, std::uint64_t length,
                                                  std::uint16_t method);

  // Ends the DEFLATE stream, checks the entry ("entry size changed while
  // writing the ZIP" when the content count is not `length`, "entry grew past
  // the ZIP limit" when data of an entry without ZIP64 reached 4 GiB), patches
  // its local header and records its central header.
  zub::Result<void> complete(std::unique_ptr<EntryStream> entry);

  // Where the next local header begins.
  std::uint64_t offset() const { return offset_; }
  const std::vector<Central>& centrals() const { return centrals_; }

  // Writes the central directory and end records in one write and returns the
  // still open file with everything written out.
  zub::Result<zub::platform::File> finish() &&;

 private:
  friend ZipWriter make_writer_at(zub::platform::File, std::uint64_t);
  ZipWriter(zub::platform::File file, std::uint64_t offset);
  zub::Result<std::size_t> write_header(const EntryInfo& info, std::uint16_t method, bool zip64);

  std::unique_ptr<BufferedFile> out_;
  std::vector<Central> centrals_;
  std::uint64_t offset_ = 0;
};

// CRC-32 as ZIP uses it (reflected, polynomial 0xEDB88320), continued from `crc`.
std::uint32_t crc32(std::uint32_t crc, zub::ByteView data);

}  // namespace zip
