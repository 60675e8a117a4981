// The context store of the coefficient model and the procedures that code one
// number under chosen contexts; encoder (VPXBoolWriter) and decoder
// (VPXBoolReader) run them bit for bit alike. Which contexts a block uses is
// decided by the coefficient coders; this file fixes what each index means.
//
// Blocks are in transposed order: horizontal frequency u, vertical frequency v at
// index 8·u + v. Edge positions 0..6 are the first row (u = position + 1), 7..13
// the first column (v = position − 6).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ostrel/ostrel_error.h"
#include "ostrel/structs/adaptive_bit.h"
#include "ostrel/structs/vpx_bool_reader.h"
#include "ostrel/structs/vpx_bool_writer.h"

namespace ostrel {

struct EdgeValueContexts {
  std::array<std::array<AdaptiveBit, 11>, 11> exponent;  // [min(bl(|prediction|), 10)][unary position]
  std::array<AdaptiveBit, 3> noise;                      // per low residual bit
};

struct InteriorValueContexts {
  std::array<std::array<AdaptiveBit, 11>, 12> exponent;  // [bl(magnitude context)][unary position]
  std::array<AdaptiveBit, 10> noise;                     // per residual bit
};

struct DcValueContexts {
  std::array<AdaptiveBit, 10> noise;
  std::array<std::array<AdaptiveBit, 11>, 17> exponent;  // [bl(|second uncertainty|)][unary position]
};

struct ModelPerColor {
  // [min(|prediction| >> t, 255)][min(n − 2 − t, 5)][bit-tree node]
  std::array<std::array<std::array<AdaptiveBit, 128>, 6>, 256> threshold_bit_contexts;
  // [largest v of the interior non-zeros][edge count class][3-bit tree node]
  std::array<std::array<std::array<AdaptiveBit, 8>, 8>, 8> column_count_contexts;
  // [largest u of the interior non-zeros][edge count class][3-bit tree node]
  std::array<std::array<std::array<AdaptiveBit, 8>, 8>, 8> row_count_contexts;
  // [neighbour count class][6-bit tree node]
  std::array<std::array<AdaptiveBit, 64>, 9> interior_count_contexts;
  // [edge non-zeros still to code − 1][edge position]
  std::array<std::array<EdgeValueContexts, 14>, 7> edge_value_contexts;
  std::array<std::array<AdaptiveBit, 12>, 3> sign_contexts;
  // [class of interior non-zeros still to code][interior position in zigzag order]
  std::array<std::array<InteriorValueContexts, 49>, 9> interior_value_contexts;
};

struct Model {
  std::array<ModelPerColor, 2> color_models;  // 0: frame component 0, 1: the others
  std::array<DcValueContexts, 12> dc_value_contexts;  // [min(bl(|first uncertainty|), 11)]

  // A model with every counter at 1/1, on the heap (it is over a megabyte).
  static std::unique_ptr<Model> create();
};

static_assert(sizeof(ModelPerColor) == 273018 * sizeof(AdaptiveBit));
static_assert(sizeof(Model) == 548400 * sizeof(AdaptiveBit));

// Bit length: 0 for 0, else 1 + floor(log2 x).
inline std::uint32_t bit_len(std::uint32_t x) { return static_cast<std::uint32_t>(std::bit_width(x)); }

Result<void> write_non_zero_7x7_count(ModelPerColor& m, VPXBoolWriter& w, std::uint32_t count_class, std::uint32_t count);
Result<std::uint32_t> read_non_zero_7x7_count(ModelPerColor& m, VPXBoolReader& r, std::uint32_t count_class);

// `first_row`: the row form (contexts by the largest u), else the column form.
Result<void> write_non_zero_edge_count(ModelPerColor& m, VPXBoolWriter& w, bool first_row, std::uint32_t max_freq,
                                       std::uint32_t edge_class, std::uint32_t count);
Result<std::uint32_t> read_non_zero_edge_count(ModelPerColor& m, VPXBoolReader& r, bool first_row,
                                               std::uint32_t max_freq, std::uint32_t edge_class);

// An interior coefficient at zigzag position z under remaining class r and context row b.
Result<void> write_coef(ModelPerColor& m, VPXBoolWriter& w, std::int16_t coef, std::uint32_t z, std::uint32_t r,
                        std::uint32_t b);
Result<std::int16_t> read_coef(ModelPerColor& m, VPXBoolReader& rd, std::uint32_t z, std::uint32_t r, std::uint32_t b);

// An edge coefficient at edge position p with `remaining` (1..7) non-zeros of its
// edge still to code, its prediction, and the component's threshold there.
Result<void> write_edge_coefficient(ModelPerColor& m, VPXBoolWriter& w, std::int16_t coef, std::uint32_t p,
                                    std::uint32_t remaining, std::int32_t prediction, std::uint32_t threshold);
Result<std::int16_t> read_edge_coefficient(ModelPerColor& m, VPXBoolReader& r, std::uint32_t p,
                                           std::uint32_t remaining, std::int32_t prediction, std::uint32_t threshold);

// The DC residual of a block of colour class `color` under its two uncertainties.
Result<void> write_length_sign_coef(Model& m, VPXBoolWriter& w, std::int32_t residual, std::uint32_t color,
                                    std::int16_t uncertainty, std::int16_t uncertainty2);
Result<std::int16_t> read_dc(Model& m, VPXBoolReader& r, std::uint32_t color, std::int16_t uncertainty,
                             std::int16_t uncertainty2);

// The decoding procedures above for a caller that holds the reader's state in
// a local (VPXBoolReader::begin) over a whole block: no check per number, so
// the caller asks the reader's status before it trusts what it decoded.
std::uint32_t decode_tree(VPXBoolReader& r, VPXBoolReader::State& s, AdaptiveBit* contexts, unsigned bits);
std::int16_t decode_coef(ModelPerColor& m, VPXBoolReader& rd, VPXBoolReader::State& s, std::uint32_t z,
                         std::uint32_t r, std::uint32_t b);
std::int16_t decode_edge_coefficient(ModelPerColor& m, VPXBoolReader& r, VPXBoolReader::State& s, std::uint32_t p,
                                     std::uint32_t remaining, std::int32_t prediction, std::uint32_t threshold);
std::int16_t decode_dc(Model& m, VPXBoolReader& r, VPXBoolReader::State& s, std::uint32_t color,
                       std::int16_t uncertainty, std::int16_t uncertainty2);

}  // namespace ostrel
