/*
 * Test helpers: a temporary folder removed on destruction, whole-file reads and writes, shell
 * commands, a synthetic noisy PPM, libjpeg's view of a JPEG's coefficients, a generated CMYK JPEG,
 * a corpus of JPEGs made by the libjpeg command-line tools, and a rebuild of a JPEG from this
 * library's parse. The corpus is made once per process from PPMs written into a temporary folder,
 * and is cached under the build folder when one is named. read_and_rebuild parses with
 * read_jpeg_file, then rebuilds scan by scan from the stored header bytes.
 */
#include "ostrel/testing.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <jpeglib.h>

#include "ostrel/jpeg/jpeg_header.h"
#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/jpeg/jpeg_write.h"

namespace ostrel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the X characters in place, which
  // needs templ's writable buffer.
  std::string templ = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

// Any failure of the removal is ignored, so the destructor does not throw.
TempDir::~TempDir() { run("rm -rf '" + path_ + "'"); }

zub::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return zub::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, zub::ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns true only when the shell ran the command and it exited with status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

zub::Bytes make_ppm(unsigned width, unsigned height, std::uint32_t seed) {
  const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  zub::Bytes out(head.begin(), head.end());
  // Seed 0 gives state 1; a xorshift state of 0 would stay 0.
  std::uint32_t state = seed * 2654435761u + 1;
  auto noise = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 64) - 32;
  };
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      // Cells are 13 by 11 pixels; every third diagonal of cells lifts the third channel by 100,
      // adding sharp edges.
      const bool edge = ((x / 13) + (y / 11)) % 3 == 0;
      // Gradients run across for the first channel, down for the second and along the diagonal for
      // the third; for width 83, x = 82 gives 251.
      const int base[3] = {static_cast<int>(x * 255 / width), static_cast<int>(y * 255 / height),
                           static_cast<int>((x + y) * 127 / (width + height)) + (edge ? 100 : 0)};
      for (int c = 0; c < 3; ++c) {
        // The noise shrinks with the channel, from -32..31 to -16..15 to -10..10, and the sum is
        // clamped to 0..255.
        const int v = base[c] + noise() / (c + 1);
        out.push_back(static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)));
      }
    }
  }
  return out;
}

namespace {

// pub comes first so that the err pointer libjpeg holds, which points at pub, can be cast back to
// the whole ErrorManager.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return; jumping back to the setjmp in libjpeg_coefficients
// abandons the decode.
void on_error(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}

// Drops warnings and trace messages.
void silent(j_common_ptr, int) {}

}  // namespace

std::vector<LibjpegComponent> libjpeg_coefficients(zub::ByteView jpeg) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = silent;
  std::vector<LibjpegComponent> out;
  // This branch is reached a second time through on_error, so any libjpeg error gives an empty
  // result.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Entropy-decodes into coefficient arrays without an inverse DCT.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    LibjpegComponent lc;
    lc.width_in_blocks = comp.width_in_blocks;
    lc.height_in_blocks = comp.height_in_blocks;
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
      // Reads one block row at a time, read-only.
      JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], row, 1,
                                                          FALSE);
      for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col) {
        std::array<std::int16_t, 64> block{};
        // libjpeg keeps each block's coefficients in natural order, and blocks come out row by
        // row, then by column.
        for (int k = 0; k < 64; ++k) block[k] = rows[0][col][k];
        lc.blocks.push_back(block);
      }
    }
    out.push_back(std::move(lc));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

zub::Bytes make_cmyk_jpeg(unsigned width, unsigned height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The standard error manager exits the process on a libjpeg error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and sets size; the buffer is freed with free after the
  // compressor is destroyed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Every byte of the interleaved row gets (x · 7 + scan line · 3) mod 256, with x counting
    // bytes across all four channels.
    for (unsigned x = 0; x < width * 4; ++x) row[x] = static_cast<unsigned char>((x * 7 + cinfo.next_scanline * 3) & 255);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  zub::Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// Made once per test process; its folder goes at exit.
const Corpus& corpus() {
  static Corpus c;
  // A non-empty file map means an earlier call built the corpus.
  if (!c.files.empty()) return c;
  // The 8 by 8 picture fills a single block; none of the other sizes is a multiple of 16 in both
  // directions.
  write_file(c.dir.file("wide.ppm"), testing::make_ppm(83, 61, 1));
  write_file(c.dir.file("tall.ppm"), testing::make_ppm(40, 130, 2));
  write_file(c.dir.file("tiny.ppm"), testing::make_ppm(8, 8, 3));
  write_file(c.dir.file("big.ppm"), testing::make_ppm(300, 200, 4));
  // Each command runs in the temporary folder with its output captured as the entry's name plus
  // .jpg. Later entries read the outputs of earlier ones (redo reads prog_q75, and the jpegtran
  // entries read q75, q95, sample_1x2, q50, sample_2x2 and q100), so the order matters.
  const std::vector<std::pair<std::string, std::string>> made = {
      {"q10", "cjpeg -quality 10 wide.ppm"},
      {"q50", "cjpeg -quality 50 wide.ppm"},
      {"q75", "cjpeg -quality 75 big.ppm"},
      {"q95", "cjpeg -quality 95 wide.ppm"},
      {"q100", "cjpeg -quality 100 tall.ppm"},
      {"tiny", "cjpeg -quality 90 tiny.ppm"},
      {"optimize", "cjpeg -optimize -quality 80 wide.ppm"},
      {"restart_rows", "cjpeg -restart 1 -quality 70 big.ppm"},
      {"restart_blocks", "cjpeg -restart 5B -quality 85 wide.ppm"},
      {"sample_1x1", "cjpeg -sample 1x1 -quality 75 wide.ppm"},
      {"sample_2x1", "cjpeg -sample 2x1 -quality 75 wide.ppm"},
      {"sample_1x2", "cjpeg -sample 1x2 -quality 75 tall.ppm"},
      {"sample_2x2", "cjpeg -sample 2x2 -quality 75 tall.ppm"},
      {"gray", "cjpeg -grayscale -quality 80 wide.ppm"},
      {"prog_q30", "cjpeg -progressive -quality 30 wide.ppm"},
      {"prog_q75", "cjpeg -progressive -quality 75 big.ppm"},
      {"prog_q100", "cjpeg -progressive -quality 100 tall.ppm"},
      {"prog_gray", "cjpeg -progressive -grayscale -quality 60 big.ppm"},
      {"prog_restart", "cjpeg -progressive -restart 1 -quality 80 big.ppm"},
      {"prog_1x1", "cjpeg -progressive -sample 1x1 -quality 90 wide.ppm"},
      {"prog_2x1", "cjpeg -progressive -sample 2x1 -quality 65 tall.ppm"},
      {"prog_tiny", "cjpeg -progressive tiny.ppm"},
      {"redo", "djpeg -ppm prog_q75.jpg | cjpeg -quality 85 -sample 2x1"},
      {"tran_progressive", "jpegtran -progressive q75.jpg"},
      {"tran_optimize", "jpegtran -optimize q95.jpg"},
      {"tran_restart", "jpegtran -restart 2 -optimize sample_1x2.jpg"},
      {"tran_rotate", "jpegtran -rotate 90 -trim q50.jpg"},
      {"tran_transpose", "jpegtran -transpose -progressive sample_2x2.jpg"},
      {"tran_gray", "jpegtran -grayscale q100.jpg"},
      {"tran_scans", "jpegtran -scans seq.scans q75.jpg"},
  };
  // The scan script for tran_scans asks for three full-spectrum scans, one per component, with no
  // successive approximation; it is written before any command runs.
  write_file(c.dir.file("seq.scans"), zub::as_bytes("0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n"));

  // Every test runs in a process of its own: the files made by the first one are
  // kept in the build folder (named by the recipe) for the others.
  std::string recipe = "ppm v1\n";
  // Every command is part of the recipe, so changing any of them changes the hash and with it the
  // cache folder's name.
  for (const auto& [name, command] : made) recipe += name + "=" + command + "\n";
  const char* build_dir = std::getenv("ZUB_BUILD_DIR");
  // There is no cache when ZUB_BUILD_DIR is unset or empty.
  const std::string cache = build_dir != nullptr && *build_dir != 0
                                ? std::string(build_dir) + "/ostrel-test-corpus-" +
                                      std::to_string(std::hash<std::string>{}(recipe))
                                : std::string();
  // The complete marker is written only after all files are copied, so its presence means every
  // file is there.
  if (!cache.empty() && std::ifstream(cache + "/complete").good()) {
    for (const auto& [name, command] : made) c.files[name] = read_file(cache + "/" + name + ".jpg");
    return c;
  }
  for (const auto& [name, command] : made) {
    const std::string out = name + ".jpg";
    // Relative file names resolve in the temporary folder; a failing command ends the corpus build
    // with an exception.
    if (!run("cd '" + c.dir.path() + "' && " + command + " > " + out)) {
      throw std::runtime_error("could not run: " + command);
    }
    c.files[name] = read_file(c.dir.file(out));
  }
  if (!cache.empty()) {
    // built aside and renamed into place, so a reader never sees half a corpus
    const std::string staging = cache + ".tmp" + std::to_string(getpid());
    // When another process has already moved its folder into place, the mv fails and the staging
    // copy is removed; either way this process keeps the files it holds in memory.
    run("mkdir -p '" + staging + "' && cp '" + c.dir.path() + "'/*.jpg '" + staging + "'/ && touch '" + staging +
        "/complete' && mv -T '" + staging + "' '" + cache + "' 2>/dev/null || rm -rf '" + staging + "'");
  }
  return c;
}

Result<zub::Bytes> read_and_rebuild(zub::ByteView jpeg, const OstrelFeatures& features) {
  Cursor cursor{jpeg, 0};
  JpegHeader read_header;
  ReconstructionInfo info;
  // Parses the whole file into coefficient images, partitions and reconstruction info.
  JpegReadResult read = OSTREL_TRY(read_jpeg_file(cursor, read_header, info, features));

  // The rebuild works from the stored header bytes alone, as the stream reader does.
  auto header = std::make_unique<JpegHeader>();
  const zub::Bytes& stored = info.header_bytes;
  // The first call consumes the header segments up to the first scan; they are copied after the
  // SOI marker.
  ParseSegmentResult first = OSTREL_TRY(read_header_segments(stored, 0, *header, features));
  std::size_t read_index = first.consumed;
  zub::Bytes out = {0xFF, 0xD8};
  out.insert(out.end(), stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(read_index));

  const std::uint64_t first_offset = read.partitions.front().first;
  for (std::uint32_t scan = 0;; ++scan) {
    BitWriter writer(1 << 17);
    std::array<std::int16_t, 4> last_dc{};
    // A baseline rebuild starts from the first partition's DC predictors; each progressive scan
    // starts from zero.
    if (!header->is_progressive()) last_dc = read.partitions.front().second.dc_predictors;
    // A baseline scan covers the MCU rows kept by truncation; every progressive scan covers all
    // mcuv rows.
    const std::uint32_t rows = header->is_progressive() ? header->mcuv : info.truncation.mcu_rows;
    for (std::uint32_t row = 0; row < rows; ++row) {
      // Each call encodes the row starting at MCU index row · mcuh; a true result ends the scan's
      // rows early.
      if (OSTREL_TRY(recode_one_mcu_row(writer, row * header->mcuh, last_dc, read.images, *header, info, scan))) break;
    }
    writer.flush_whole_bytes();
    if (!header->is_progressive()) {
      const std::uint64_t segment_size = read.end_position - first_offset;
      // Cuts the rebuilt scan to the length the input had, from the first partition's offset to
      // read.end_position.
      if (writer.output_bytes.size() > segment_size) writer.output_bytes.resize(segment_size);
      out.insert(out.end(), writer.output_bytes.begin(), writer.output_bytes.end());
      break;
    }
    out.insert(out.end(), writer.output_bytes.begin(), writer.output_bytes.end());
    // For a progressive file, the segments between this scan and the next are parsed to set up the
    // next scan and are copied verbatim; when they hold no scan, the loop ends.
    const ParseSegmentResult next = OSTREL_TRY(read_header_segments(stored, read_index, *header, features));
    out.insert(out.end(), stored.begin() + static_cast<std::ptrdiff_t>(read_index),
               stored.begin() + static_cast<std::ptrdiff_t>(read_index + next.consumed));
    read_index += next.consumed;
    if (!next.has_scan) break;
  }
  // Appends whatever header bytes remain, then the bytes that followed the image in the input.
  out.insert(out.end(), stored.begin() + static_cast<std::ptrdiff_t>(read_index), stored.end());
  out.insert(out.end(), info.trailing_bytes.begin(), info.trailing_bytes.end());
  // The result is never longer than the input.
  if (out.size() > jpeg.size()) out.resize(jpeg.size());
  return out;
}

}  // namespace ostrel::testing
