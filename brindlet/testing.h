// Test helpers of the brindlet component: real DEFLATE streams made by zlib,
// gzip and pigz, or found in Debian's own files, and whole-stream parse and
// rewrite. Header-only; tests link ZLIB::ZLIB.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brindlet/container_processor.h"
#include "brindlet/deflate/deflate_reader.h"
#include "brindlet/deflate/deflate_writer.h"

namespace brindlet::testing {

// A container's output gathered in memory.
class VecSink final : public OutputSink {
 public:
  zub::Result<void> write_all(zub::ByteView d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  std::uint64_t remaining() const override { return (std::uint64_t{1} << 40) - bytes.size(); }
  zub::Bytes bytes;
};

inline zub::Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return zub::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, zub::ByteView data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A private temporary folder, removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brindlet-test-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Lists files under dir whose names end with suffix, sorted, depth-first.
inline void find_files(const std::string& dir, const std::string& suffix, std::vector<std::string>& out,
                       std::size_t max_files = 100000) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (out.size() >= max_files) return;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) find_files(p, suffix, out, max_files);
    else if (S_ISREG(st.st_mode) && n.size() >= suffix.size() &&
             n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
}

// zlib's deflate of `text` in one call with these settings (a negative window
// gives a raw stream, one above 15 a gzip stream).
inline zub::Bytes deflate_zlib(zub::ByteView text, int level, int mem_level, int strategy, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK) return {};
  zub::Bytes out(deflateBound(&z, text.size()) + 64);
  z.next_in = const_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// zlib's inflate of a raw DEFLATE stream; nullopt when zlib refuses it.
inline std::optional<zub::Bytes> inflate_raw(zub::ByteView in, std::size_t* consumed = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  zub::Bytes out;
  std::vector<unsigned char> buf(1 << 16);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  if (consumed) *consumed = in.size() - z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The raw DEFLATE data of a gzip file's first member (RFC 1952), or empty.
inline zub::ByteView gzip_deflate_data(zub::ByteView f) {
  if (f.size() < 18 || f[0] != 0x1f || f[1] != 0x8b || f[2] != 8) return {};
  const std::uint8_t flags = f[3];
  std::size_t p = 10;
  if (flags & 4) {
    if (p + 2 > f.size()) return {};
    p += 2 + (f[p] | (f[p + 1] << 8));
  }
  for (const std::uint8_t bit : {8, 16}) {
    if (flags & bit) {
      while (p < f.size() && f[p] != 0) ++p;
      ++p;
    }
  }
  if (flags & 2) p += 2;
  if (p >= f.size()) return {};
  return f.subspan(p);
}

// The zlib stream carried by a PNG's IDAT chunks, header included, or empty.
inline zub::Bytes png_idat_stream(zub::ByteView f) {
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  zub::Bytes out;
  if (f.size() < 8 || !std::equal(sig, sig + 8, f.begin())) return out;
  std::size_t p = 8;
  while (p + 12 <= f.size()) {
    const std::uint32_t len = (f[p] << 24) | (f[p + 1] << 16) | (f[p + 2] << 8) | f[p + 3];
    if (len > f.size() - p - 12) break;
    if (std::equal(f.begin() + p + 4, f.begin() + p + 8, "IDAT")) out.insert(out.end(), f.begin() + p + 8, f.begin() + p + 8 + len);
    p += 12 + len;
  }
  return out;
}

struct ParsedStream {
  std::vector<DeflateTokenBlock> blocks;
  PlainText plain_text;
  std::size_t compressed_size = 0;
};

// Reads blocks until the final one.
inline Result<ParsedStream> parse_stream(zub::ByteView data, std::uint64_t limit = std::uint64_t{1} << 32) {
  ParsedStream s;
  BitReader br;
  InputCursor in{data, 0};
  bool last = false;
  while (!last) {
    DeflateTokenBlock b = BRINDLET_TRY(DeflateBlockReader::read_block(br, in, s.plain_text, limit));
    last = b.last;
    s.blocks.push_back(std::move(b));
    if (s.blocks.size() > 1000000) return err_exit_code(ExitCode::InvalidDeflate, "Too many empty blocks");
  }
  s.compressed_size = in.pos;
  return s;
}

inline Result<zub::Bytes> write_stream(const std::vector<DeflateTokenBlock>& blocks) {
  DeflateWriter w;
  for (const DeflateTokenBlock& b : blocks) BRINDLET_TRY(w.encode_block(b));
  w.flush_whole_bytes();
  return std::move(w.output());
}

}  // namespace brindlet::testing
