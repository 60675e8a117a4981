// Test helpers of the ostrel component: a private temporary folder, generated
// images, the libjpeg-turbo tools and library as independent peers, and the whole
// read-and-rebuild road of a JPEG without the coefficient model.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/ostrel_error.h"
#include "ostrel/ostrel_features.h"
#include "util/bytes.h"

namespace ostrel::testing {

// A private folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

zub::Bytes read_file(const std::string& path);
void write_file(const std::string& path, zub::ByteView bytes);
// Runs a shell command; true when it exits with 0.
bool run(const std::string& command);

// A binary PPM (P6) of smooth gradients, edges and pseudo-random noise.
zub::Bytes make_ppm(unsigned width, unsigned height, std::uint32_t seed);

// The coefficients as libjpeg-turbo's jpeg_read_coefficients gives them: per
// component its image blocks, each in natural order (8·row + column).
struct LibjpegComponent {
  unsigned width_in_blocks = 0;
  unsigned height_in_blocks = 0;
  std::vector<std::array<std::int16_t, 64>> blocks;
};
// Empty when libjpeg refuses the file.
std::vector<LibjpegComponent> libjpeg_coefficients(zub::ByteView jpeg);

// A JPEG written by libjpeg from CMYK samples (cjpeg cannot make one).
zub::Bytes make_cmyk_jpeg(unsigned width, unsigned height);

// JPEG files made once per test process by cjpeg, djpeg and jpegtran from
// generated images, by name; the folder (with its PPM sources) goes at exit.
struct Corpus {
  TempDir dir;
  std::map<std::string, zub::Bytes> files;
};
const Corpus& corpus();

// Reads `jpeg` with the scan reader and writes it back with the JPEG writer, the
// way the stream reader rebuilds a file from one partition.
Result<zub::Bytes> read_and_rebuild(zub::ByteView jpeg, const OstrelFeatures& features = {});

}  // namespace ostrel::testing
