#pragma once
// H.264 in MP4 (avcC, length-prefixed NAL units): the parameter sets needed to
// find where each slice header ends, so that the slice data can be protected
// while NAL and slice headers stay readable.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmaf/bits.h"

namespace vostrel::cmaf {

struct H264Sps {
  uint32_t profile_idc = 0;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = true;
};

struct H264Pps {
  uint32_t sps_id = 0;
  bool entropy_coding_mode = false;
  bool bottom_field_pic_order_in_frame_present = false;
  bool slice_groups = false;
  uint32_t num_ref_idx_l0_default = 1;
  uint32_t num_ref_idx_l1_default = 1;
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  bool deblocking_filter_control_present = false;
  bool redundant_pic_cnt_present = false;
};

class H264Parser {
 public:
  // Reads the avcC record: NAL length size and the parameter sets in it.
  bool ParseAvcC(const uint8_t* data, size_t size, std::string* err);
  int nal_length_size() const { return nal_length_size_; }
  // RFC 6381 codec text, such as "avc1.64001f".
  const std::string& codec_string() const { return codec_string_; }

  // Subsample map of one sample: for VCL NAL units the length prefix, the
  // NAL header and the slice header are clear and the slice data protected;
  // every other NAL unit is clear. In-band parameter sets are taken up.
  bool Subsamples(const uint8_t* data, size_t size, std::vector<Subsample>* out, std::string* err);

  bool ParseSps(const uint8_t* nal, size_t size, std::string* err);
  bool ParsePps(const uint8_t* nal, size_t size, std::string* err);
  // Size in bytes (of the escaped NAL, header byte included) of NAL header
  // plus slice header.
  bool SliceHeaderBytes(const uint8_t* nal, size_t size, size_t* out, std::string* err);

  // For each slice of the last sample: NAL header plus slice header in bits
  // of the unescaped payload. Lets tests compare with other parsers.
  const std::vector<size_t>& slice_header_bits() const { return slice_header_bits_; }

 private:
  int nal_length_size_ = 4;
  std::string codec_string_;
  std::map<uint32_t, H264Sps> sps_;
  std::map<uint32_t, H264Pps> pps_;
  std::vector<size_t> slice_header_bits_;
};

// Removes emulation prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size);

}  // namespace vostrel::cmaf
