#pragma once
// AV1 in MP4 (av1C, OBUs with size fields): enough of the sequence and frame
// headers to find each tile's data, which is what gets protected; OBU, frame
// and tile-group headers stay clear. Frame headers depend on earlier frames
// (reference sizes, order hints, global motion, segmentation), so the parser
// keeps the eight reference slots.
#include <cstdint>
#include <string>
#include <vector>

#include "cmaf/bits.h"

namespace vostrel::cmaf {

struct Av1Sequence {
  bool valid = false;
  uint32_t profile = 0;
  bool still_picture = false;
  bool reduced_still_picture_header = false;
  bool timing_info_present = false;
  bool decoder_model_info_present = false;
  bool equal_picture_interval = false;
  uint32_t buffer_removal_time_length = 0;
  uint32_t frame_presentation_time_length = 0;
  uint32_t operating_points = 1;
  uint32_t operating_point_idc[32] = {};
  bool decoder_model_present_for_op[32] = {};
  uint32_t level0 = 0;
  uint32_t tier0 = 0;
  uint32_t frame_width_bits = 1, frame_height_bits = 1;
  uint32_t max_frame_width = 1, max_frame_height = 1;
  bool frame_id_numbers_present = false;
  uint32_t delta_frame_id_length = 0;
  uint32_t additional_frame_id_length = 0;
  bool use_128x128_superblock = false;
  bool enable_warped_motion = false;
  bool enable_order_hint = false;
  bool enable_ref_frame_mvs = false;
  uint32_t seq_force_screen_content_tools = 2;
  uint32_t seq_force_integer_mv = 2;
  uint32_t order_hint_bits = 0;
  bool enable_superres = false;
  bool enable_cdef = false;
  bool enable_restoration = false;
  uint32_t bit_depth = 8;
  bool mono_chrome = false;
  uint32_t num_planes = 3;
  bool subsampling_x = true, subsampling_y = true;
  uint32_t chroma_sample_position = 0;
  bool separate_uv_delta_q = false;
  bool film_grain_params_present = false;
};

struct Av1RefSlot {
  bool valid = false;
  uint32_t frame_type = 0;
  uint32_t order_hint = 0;
  uint32_t upscaled_width = 0, frame_width = 0, frame_height = 0;
  uint32_t render_width = 0, render_height = 0;
  int32_t gm_params[8][6] = {};
  bool feature_enabled[8][8] = {};
  int32_t feature_data[8][8] = {};
};

class Av1Parser {
 public:
  Av1Parser();
  // Reads the av1C record and the sequence header among its config OBUs.
  bool ParseAv1C(const uint8_t* data, size_t size, std::string* err);
  const std::string& codec_string() const { return codec_string_; }

  // Subsample map of one temporal unit.
  bool Subsamples(const uint8_t* data, size_t size, std::vector<Subsample>* out, std::string* err);

  bool ParseSequenceHeader(const uint8_t* data, size_t size, std::string* err);

  // For each tile group of the last temporal unit: its offset from the start
  // of its OBU (header included). Lets tests compare with other parsers.
  const std::vector<size_t>& tile_group_offsets() const { return tile_group_offsets_; }

 private:
  bool FrameHeader(BitReader& br, uint32_t temporal_id, uint32_t spatial_id, std::string* err);
  bool TileGroup(const uint8_t* payload, size_t size, size_t header_bytes, size_t payload_offset,
                 std::vector<Subsample>* out, std::string* err);

  Av1Sequence seq_;
  Av1RefSlot slots_[8];
  std::string codec_string_;
  // Current frame, from its header, for the tile groups that follow.
  bool seen_frame_header_ = false;
  uint32_t tile_cols_ = 1, tile_rows_ = 1;
  uint32_t tile_cols_log2_ = 0, tile_rows_log2_ = 0;
  uint32_t tile_size_bytes_ = 4;
  std::vector<size_t> tile_group_offsets_;
};

// leb128 as in AV1; false when it runs past the end or is too long.
bool ReadLeb128(const uint8_t* data, size_t size, uint64_t* value, size_t* length);

}  // namespace vostrel::cmaf
