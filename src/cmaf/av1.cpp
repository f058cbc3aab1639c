/*
 * Walks the OBUs of an AV1 sample and splits it into clear and protected byte ranges, so that tile
 * data can be encrypted while headers stay readable. Tile bytes begin where the frame header ends,
 * and its length is not stored, so FrameHeader reads it bit by bit even where a value is then
 * dropped. Subsamples drives the work: sequence headers fill seq_, frame headers combine seq_ with
 * the reference slots and leave the tile layout for TileGroup. Samples have to come in decode
 * order, because later headers depend on slots that earlier frames stored.
 */
#include "cmaf/av1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vostrel::cmaf {

namespace {

constexpr uint32_t kKeyFrame = 0, kInterFrame = 1, kIntraOnlyFrame = 2, kSwitchFrame = 3;
// Value 7 in the 3-bit field means that no earlier frame supplies starting values, so it must not
// be used as an index into ref_frame_idx.
constexpr uint32_t kPrimaryRefNone = 7;
constexpr int kWarpedModelPrecBits = 16;
// These three tables are indexed by segmentation feature and belong together: value width, whether
// a sign bit is added, and the clamp limit. Width 0 marks a feature that is a bare flag with no
// value bits.
constexpr int kFeatureBits[8] = {8, 6, 6, 6, 6, 3, 0, 0};
constexpr bool kFeatureSigned[8] = {true, true, true, true, true, false, false, false};
constexpr int kFeatureMax[8] = {255, 63, 63, 63, 63, 7, 0, 0};

// Reads n bits as two's complement. With n = 7, the bits 1111111 read as 127; the sign bit 64 is
// set, so 128 is taken off and the result is -1.
int32_t Su(BitReader& br, int n) {
  int32_t v = static_cast<int32_t>(br.Bits(n));
  int32_t sign = 1 << (n - 1);
  if (v & sign) v -= 2 * sign;
  return v;
}

// Reads a value from 0 to n-1 using the shorter code for the first m values. For n = 5, w is 3 and
// m is 3: two bits give 0, 1 or 2 directly, while 3 takes one more bit and becomes 3 or 4. For n
// of 0 or 1 no bits are read.
uint32_t Ns(BitReader& br, uint32_t n) {
  if (n <= 1) return 0;
  int w = 0;
  for (uint32_t x = n; x != 0; x >>= 1) ++w;
  uint32_t m = (1u << w) - n;
  uint32_t v = br.Bits(w - 1);
  if (v < m) return v;
  return (v << 1) - m + br.Bit();
}

// Counts zeros up to the first 1 bit, then reads that many bits. The code 00101 has two zeros and
// the value bits 01, so it gives 1 + 3 = 4. The overrun test ends the loop when the data runs out
// in the zeros.
uint32_t Uvlc(BitReader& br) {
  int zeros = 0;
  while (!br.Bit()) {
    if (br.Overrun()) return 0;
    ++zeros;
  }
  if (zeros >= 32) return 0xffffffffu;
  return br.Bits(zeros) + static_cast<uint32_t>((uint64_t{1} << zeros) - 1);
}

// Smallest k for which blk shifted left by k reaches target: blk 1 and target 5 give 3. blk must
// not be 0 for a positive target, or the loop would not end. The 64-bit shift avoids wrapping.
uint32_t TileLog2(uint32_t blk, uint32_t target) {
  uint32_t k = 0;
  while ((uint64_t{blk} << k) < target) ++k;
  return k;
}

// Turns an unsigned code into a value near r, nearest first. For r = 5 the codes 0, 1, 2, 3, 4
// give 5, 4, 6, 3, 7; from 11 on, where the low side is used up, the code is the value itself.
int32_t InverseRecenter(int32_t r, int32_t v) {
  if (v > 2 * r) return v;
  if (v & 1) return r - ((v + 1) >> 1);
  return r + (v >> 1);
}

// Value ranges grow as the code gets longer: 0 to 7, 8 to 15, 16 to 31 and so on, with one bit per
// step saying whether to go on. Once the symbols left fit in three steps, Ns codes the rest. For
// num_syms = 20 that holds at once, as 20 <= 24. A result of 0 after an overrun is harmless to the
// caller's flow, because FrameHeader tests Overrun before it stores anything from it.
int32_t DecodeSubexp(BitReader& br, int32_t num_syms) {
  int32_t i = 0, mk = 0, k = 3;
  for (int guard = 0; guard < 32; ++guard) {
    int32_t b2 = i ? k + i - 1 : k;
    int32_t a = 1 << b2;
    if (num_syms <= mk + 3 * a) return static_cast<int32_t>(Ns(br, static_cast<uint32_t>(num_syms - mk))) + mk;
    if (br.Bit()) {
      ++i;
      mk += a;
    } else {
      return static_cast<int32_t>(br.Bits(b2)) + mk;
    }
    if (br.Overrun()) return 0;
  }
  return 0;
}

int32_t DecodeUnsignedSubexpWithRef(BitReader& br, int32_t mx, int32_t r) {
  int32_t v = DecodeSubexp(br, mx);
  // InverseRecenter needs r in the lower half to stay in range, so an upper r is mirrored and the
  // result mirrored back. With mx = 10 and r = 8 the mirrored r is 1; code 0 gives 9 - 1 = 8 and
  // code 1 gives 9 - 0 = 9.
  if ((r << 1) <= mx) return InverseRecenter(r, v);
  return mx - 1 - InverseRecenter(mx - 1 - r, v);
}

int32_t DecodeSignedSubexpWithRef(BitReader& br, int32_t low, int32_t high, int32_t r) {
  return DecodeUnsignedSubexpWithRef(br, high - low, r - low) + low;
}

// The identity transform in fixed point with 16 fractional bits: entries 2 and 5 are 65536,
// meaning 1.0, and the others are 0.
void DefaultGm(int32_t gm[8][6]) {
  for (int ref = 0; ref < 8; ++ref) {
    for (int i = 0; i < 6; ++i) gm[ref][i] = (i % 3 == 2) ? (1 << kWarpedModelPrecBits) : 0;
  }
}

}  // namespace

// Each byte carries seven bits, lowest group first, and its top bit says that more follow. E5 8E
// 26 gives 101 + 14 * 128 + 38 * 16384 = 624485. The outputs are written on success alone. Data
// that ends early, or an eighth byte that still asks for more, returns false.
bool ReadLeb128(const uint8_t* data, size_t size, uint64_t* value, size_t* length) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= size) return false;
    v |= uint64_t(data[i] & 0x7f) << (i * 7);
    if (!(data[i] & 0x80)) {
      *value = v;
      *length = i + 1;
      return true;
    }
  }
  return false;
}

// The slots start with the identity transform, so a header that inherits from a slot not yet
// written predicts from sane values.
Av1Parser::Av1Parser() {
  for (auto& s : slots_) DefaultGm(s.gm_params);
}

bool Av1Parser::ParseAv1C(const uint8_t* d, size_t n, std::string* err) {
  if (n < 4 || d[0] != 0x81) {
    *err = "av1: codec configuration is not an av1C record";
    return false;
  }
  uint32_t profile = d[1] >> 5, level = d[1] & 0x1f;
  bool tier = d[2] & 0x80, high = d[2] & 0x40, twelve = d[2] & 0x20;
  // The twelve-bit flag counts only for profile 2 with high bit depth set. For d[1] = 0x08 and
  // d[2] = 0x40 this gives 10, and the codec string becomes av01.0.08M.10.
  uint32_t depth = (profile == 2 && high) ? (twelve ? 12 : 10) : (high ? 10 : 8);
  char buf[48];
  std::snprintf(buf, sizeof buf, "av01.%u.%02u%c.%02u", profile, level, tier ? 'H' : 'M', depth);
  codec_string_ = buf;
  // Config OBUs: normally the sequence header.
  size_t p = 4;
  while (p < n) {
    uint8_t h = d[p];
    uint32_t type = (h >> 3) & 15;
    size_t hl = 1 + ((h & 4) ? 1 : 0);
    if (p + hl > n) break;
    // An OBU without a size field takes the rest of the record; with one, ReadLeb128 replaces this
    // value. A malformed OBU here just ends the walk and the call still succeeds, while a bad
    // sequence header makes it fail.
    uint64_t sz = n - p - hl;
    if (h & 2) {
      size_t ll = 0;
      if (!ReadLeb128(d + p + hl, n - p - hl, &sz, &ll)) break;
      hl += ll;
    }
    if (sz > n - p - hl) break;
    if (type == 1 && !ParseSequenceHeader(d + p + hl, static_cast<size_t>(sz), err)) return false;
    p += hl + static_cast<size_t>(sz);
  }
  return true;
}

bool Av1Parser::ParseSequenceHeader(const uint8_t* data, size_t size, std::string* err) {
  BitReader br(data, size);
  // Parsed into a local copy and moved to seq_ at the end, so a broken header leaves the previous
  // sequence in force. Reads whose result is dropped still have to stay, since they move the
  // reader to the next field.
  Av1Sequence s;
  s.profile = br.Bits(3);
  if (s.profile > 2) {
    *err = "av1: bad sequence profile";
    return false;
  }
  s.still_picture = br.Bit();
  s.reduced_still_picture_header = br.Bit();
  if (s.reduced_still_picture_header) {
    s.level0 = br.Bits(5);
  } else {
    s.timing_info_present = br.Bit();
    uint32_t buffer_delay_length = 0;
    if (s.timing_info_present) {
      br.Bits(32);
      br.Bits(32);
      s.equal_picture_interval = br.Bit();
      if (s.equal_picture_interval) Uvlc(br);
      s.decoder_model_info_present = br.Bit();
      if (s.decoder_model_info_present) {
        buffer_delay_length = br.Bits(5) + 1;
        br.Bits(32);
        s.buffer_removal_time_length = br.Bits(5) + 1;
        s.frame_presentation_time_length = br.Bits(5) + 1;
      }
    }
    bool initial_display_delay_present = br.Bit();
    // Five bits plus one allow up to 32 operating points, so the per-point arrays must hold that
    // many.
    s.operating_points = br.Bits(5) + 1;
    for (uint32_t i = 0; i < s.operating_points; ++i) {
      s.operating_point_idc[i] = br.Bits(12);
      uint32_t level = br.Bits(5);
      // The tier bit is present only for level values above 7; reading it for lower ones would
      // shift the fields after it.
      uint32_t tier = level > 7 ? br.Bit() : 0;
      if (i == 0) {
        s.level0 = level;
        s.tier0 = tier;
      }
      if (s.decoder_model_info_present) {
        s.decoder_model_present_for_op[i] = br.Bit();
        if (s.decoder_model_present_for_op[i]) {
          br.Bits(static_cast<int>(buffer_delay_length));
          br.Bits(static_cast<int>(buffer_delay_length));
          br.Bit();
        }
      }
      if (initial_display_delay_present && br.Bit()) br.Bits(4);
    }
  }
  // Sizes are stored minus one, and so are the widths of their fields. A coded 10 means 11-bit
  // widths, and 1919 in that field means 1920 pixels. FrameHeader uses the same field widths when
  // a frame overrides its size.
  s.frame_width_bits = br.Bits(4) + 1;
  s.frame_height_bits = br.Bits(4) + 1;
  s.max_frame_width = br.Bits(static_cast<int>(s.frame_width_bits)) + 1;
  s.max_frame_height = br.Bits(static_cast<int>(s.frame_height_bits)) + 1;
  if (!s.reduced_still_picture_header) s.frame_id_numbers_present = br.Bit();
  if (s.frame_id_numbers_present) {
    s.delta_frame_id_length = br.Bits(4) + 2;
    s.additional_frame_id_length = br.Bits(3) + 1;
  }
  s.use_128x128_superblock = br.Bit();
  br.Bit();  // enable_filter_intra
  br.Bit();  // enable_intra_edge_filter
  if (!s.reduced_still_picture_header) {
    br.Bit();  // enable_interintra_compound
    br.Bit();  // enable_masked_compound
    s.enable_warped_motion = br.Bit();
    br.Bit();  // enable_dual_filter
    s.enable_order_hint = br.Bit();
    if (s.enable_order_hint) {
      br.Bit();  // enable_jnt_comp
      s.enable_ref_frame_mvs = br.Bit();
    }
    // The value 2 means that the frame headers decide for themselves; 0 and 1 fix the choice for
    // the whole sequence and no bit is then spent per frame.
    s.seq_force_screen_content_tools = br.Bit() ? 2 : br.Bit();
    if (s.seq_force_screen_content_tools > 0) {
      s.seq_force_integer_mv = br.Bit() ? 2 : br.Bit();
    } else {
      s.seq_force_integer_mv = 2;
    }
    if (s.enable_order_hint) s.order_hint_bits = br.Bits(3) + 1;
  }
  s.enable_superres = br.Bit();
  s.enable_cdef = br.Bit();
  s.enable_restoration = br.Bit();
  // color_config
  bool high = br.Bit();
  if (s.profile == 2 && high) {
    s.bit_depth = br.Bit() ? 12 : 10;
  } else {
    s.bit_depth = high ? 10 : 8;
  }
  // Profile 1 has no monochrome bit. num_planes set here later decides how many chroma fields
  // FrameHeader reads.
  s.mono_chrome = s.profile == 1 ? false : br.Bit();
  s.num_planes = s.mono_chrome ? 1 : 3;
  uint32_t cp = 2, tc = 2, mc = 2;
  if (br.Bit()) {
    cp = br.Bits(8);
    tc = br.Bits(8);
    mc = br.Bits(8);
  }
  if (s.mono_chrome) {
    br.Bit();
    s.subsampling_x = s.subsampling_y = true;
    s.separate_uv_delta_q = false;
  } else {
    // BT.709 primaries with the sRGB transfer and the identity matrix mean RGB content. It is
    // 4:4:4 by definition, so neither range nor subsampling bits follow.
    if (cp == 1 && tc == 13 && mc == 0) {
      s.subsampling_x = s.subsampling_y = false;
    } else {
      br.Bit();  // color_range
      if (s.profile == 0) {
        s.subsampling_x = s.subsampling_y = true;
      } else if (s.profile == 1) {
        s.subsampling_x = s.subsampling_y = false;
      } else if (s.bit_depth == 12) {
        s.subsampling_x = br.Bit();
        s.subsampling_y = s.subsampling_x ? static_cast<bool>(br.Bit()) : false;
      } else {
        s.subsampling_x = true;
        s.subsampling_y = false;
      }
      if (s.subsampling_x && s.subsampling_y) s.chroma_sample_position = br.Bits(2);
    }
    s.separate_uv_delta_q = br.Bit();
  }
  s.film_grain_params_present = br.Bit();
  // One test at the end covers the reads above it, as nothing has been stored in seq_ yet.
  if (br.Overrun()) {
    *err = "av1: truncated sequence header";
    return false;
  }
  s.valid = true;
  seq_ = s;
  return true;
}

// Reads one uncompressed frame header and leaves br just after its last bit, which is where the
// Frame OBU case in Subsamples goes on. Slots may be invalidated on the way, but new contents are
// stored only after the final overrun test. True with seen_frame_header_ false means that an
// existing frame is shown and no tiles follow.
bool Av1Parser::FrameHeader(BitReader& br, uint32_t temporal_id, uint32_t spatial_id, std::string* err) {
  const Av1Sequence& s = seq_;
  if (!s.valid) {
    *err = "av1: frame before any sequence header";
    return false;
  }
  const uint32_t all_frames = 255;
  const int id_len = static_cast<int>(s.additional_frame_id_length + s.delta_frame_id_length + 1);
  uint32_t frame_type = kKeyFrame;
  bool show_frame = true, showable_frame = false, error_resilient = false;
  bool frame_is_intra = true;
  if (!s.reduced_still_picture_header) {
    if (br.Bit()) {  // show_existing_frame
      uint32_t idx = br.Bits(3);
      if (s.decoder_model_info_present && !s.equal_picture_interval)
        br.Bits(static_cast<int>(s.frame_presentation_time_length));
      if (s.frame_id_numbers_present) br.Bits(id_len);
      if (br.Overrun()) {
        *err = "av1: truncated frame header";
        return false;
      }
      // Showing a stored key frame acts as a refresh of the whole set: its slot is copied into all
      // eight. The copy in shown is needed because the loop also overwrites the source slot.
      if (slots_[idx].frame_type == kKeyFrame) {
        Av1RefSlot shown = slots_[idx];
        for (auto& slot : slots_) slot = shown;
      }
      seen_frame_header_ = false;
      return true;
    }
    frame_type = br.Bits(2);
    frame_is_intra = frame_type == kIntraOnlyFrame || frame_type == kKeyFrame;
    show_frame = br.Bit();
    if (show_frame && s.decoder_model_info_present && !s.equal_picture_interval)
      br.Bits(static_cast<int>(s.frame_presentation_time_length));
    showable_frame = show_frame ? frame_type != kKeyFrame : static_cast<bool>(br.Bit());
    // Switch frames and shown key frames are error resilient without a bit in the stream; other
    // types code it.
    if (frame_type == kSwitchFrame || (frame_type == kKeyFrame && show_frame)) {
      error_resilient = true;
    } else {
      error_resilient = br.Bit();
    }
  }
  // A shown key frame starts afresh, so order hints of older frames must not reach the comparisons
  // below.
  if (frame_type == kKeyFrame && show_frame) {
    for (auto& slot : slots_) {
      slot.valid = false;
      slot.order_hint = 0;
    }
  }
  bool disable_cdf_update = br.Bit();
  (void)disable_cdf_update;
  uint32_t allow_screen_content_tools =
      s.seq_force_screen_content_tools == 2 ? br.Bit() : s.seq_force_screen_content_tools;
  uint32_t force_integer_mv = 0;
  if (allow_screen_content_tools) {
    force_integer_mv = s.seq_force_integer_mv == 2 ? br.Bit() : s.seq_force_integer_mv;
  }
  if (frame_is_intra) force_integer_mv = 1;
  if (s.frame_id_numbers_present) br.Bits(id_len);
  bool frame_size_override = false;
  if (frame_type == kSwitchFrame) {
    frame_size_override = true;
  } else if (!s.reduced_still_picture_header) {
    frame_size_override = br.Bit();
  }
  uint32_t order_hint = br.Bits(static_cast<int>(s.order_hint_bits));
  uint32_t primary_ref_frame = (frame_is_intra || error_resilient) ? kPrimaryRefNone : br.Bits(3);
  if (s.decoder_model_info_present) {
    if (br.Bit()) {  // buffer_removal_time_present_flag
      for (uint32_t op = 0; op < s.operating_points; ++op) {
        if (!s.decoder_model_present_for_op[op]) continue;
        uint32_t idc = s.operating_point_idc[op];
        // The low bits of idc list temporal layers and bits from 8 up list spatial ones. A removal
        // time is coded for a point that covers both layers of this OBU, or for one whose idc is
        // 0.
        bool in_t = (idc >> temporal_id) & 1, in_s = (idc >> (spatial_id + 8)) & 1;
        if (idc == 0 || (in_t && in_s)) br.Bits(static_cast<int>(s.buffer_removal_time_length));
      }
    }
  }
  bool allow_high_precision_mv = false, allow_intrabc = false;
  uint32_t refresh_frame_flags =
      (frame_type == kSwitchFrame || (frame_type == kKeyFrame && show_frame)) ? all_frames : br.Bits(8);
  if (!frame_is_intra || refresh_frame_flags != all_frames) {
    if (error_resilient && s.enable_order_hint) {
      for (auto& slot : slots_) {
        uint32_t h = br.Bits(static_cast<int>(s.order_hint_bits));
        // The stream restates the order hint it expects in each slot. A mismatch means that the
        // reference was lost, so the slot is marked invalid but takes the new hint, which the
        // skip-mode test later uses.
        if (h != slot.order_hint) {
          slot.valid = false;
          slot.order_hint = h;
        }
      }
    }
  }
  uint32_t upscaled_width = 0, frame_width = 0, frame_height = 0, render_width = 0, render_height = 0;
  auto superres = [&]() {
    uint32_t denom = 8;
    if (s.enable_superres && br.Bit()) denom = br.Bits(3) + 9;
    upscaled_width = frame_width;
    // Rounded division by denom / 8. For 1920 and denom 16 the coded width is (15360 + 8) / 16 =
    // 960. The old width stays in upscaled_width, and tile layout works on the smaller one.
    frame_width = (upscaled_width * 8 + denom / 2) / denom;
  };
  auto frame_size = [&]() {
    if (frame_size_override) {
      frame_width = br.Bits(static_cast<int>(s.frame_width_bits)) + 1;
      frame_height = br.Bits(static_cast<int>(s.frame_height_bits)) + 1;
    } else {
      frame_width = s.max_frame_width;
      frame_height = s.max_frame_height;
    }
    superres();
  };
  auto render_size = [&]() {
    if (br.Bit()) {
      render_width = br.Bits(16) + 1;
      render_height = br.Bits(16) + 1;
    } else {
      render_width = upscaled_width;
      render_height = frame_height;
    }
  };
  uint32_t ref_frame_idx[7] = {};
  if (frame_is_intra) {
    frame_size();
    render_size();
    if (allow_screen_content_tools && upscaled_width == frame_width) allow_intrabc = br.Bit();
  } else {
    bool short_signaling = s.enable_order_hint ? static_cast<bool>(br.Bit()) : false;
    // With short signalling the reference indices would have to be derived from order hints. That
    // is not done here, so the header is refused rather than read from a wrong position.
    if (short_signaling) {
      *err = "av1: short reference signalling is not supported";
      return false;
    }
    for (int i = 0; i < 7; ++i) {
      ref_frame_idx[i] = br.Bits(3);
      if (s.frame_id_numbers_present) br.Bits(static_cast<int>(s.delta_frame_id_length));
    }
    if (frame_size_override && !error_resilient) {
      bool found = false;
      for (int i = 0; i < 7 && !found; ++i) {
        if (br.Bit()) {
          const Av1RefSlot& r = slots_[ref_frame_idx[i]];
          // Sizes of zero mark a slot that no frame has filled; taking them over would leave the
          // tile layout without a frame to divide.
          if (r.upscaled_width == 0 || r.frame_height == 0) {
            *err = "av1: frame size taken from an empty reference";
            return false;
          }
          upscaled_width = r.upscaled_width;
          frame_width = upscaled_width;
          frame_height = r.frame_height;
          render_width = r.render_width;
          render_height = r.render_height;
          found = true;
        }
      }
      if (!found) {
        frame_size();
        render_size();
      } else {
        // A size taken from a reference brings its upscaled width along, but the superres fields
        // are still coded for this frame. The two other paths reach them through frame_size.
        superres();
      }
    } else {
      frame_size();
      render_size();
    }
    allow_high_precision_mv = force_integer_mv ? false : static_cast<bool>(br.Bit());
    if (!br.Bit()) br.Bits(2);  // interpolation filter
    br.Bit();                   // is_motion_mode_switchable
    if (!error_resilient && s.enable_ref_frame_mvs) br.Bit();
  }
  // Tested here as well as at the end, because the tile loops below are driven by the frame size.
  if (br.Overrun() || frame_width == 0 || frame_height == 0) {
    *err = "av1: truncated frame header";
    return false;
  }
  if (!(s.reduced_still_picture_header || disable_cdf_update)) br.Bit();
  // Values carried from the primary reference frame.
  int32_t prev_gm[8][6];
  bool feature_enabled[8][8] = {};
  int32_t feature_data[8][8] = {};
  if (primary_ref_frame == kPrimaryRefNone) {
    DefaultGm(prev_gm);
  } else {
    // Segmentation and motion values start from the primary reference. If this frame does not
    // update them they are stored again unchanged, so a mistake here carries over into later
    // frames.
    const Av1RefSlot& r = slots_[ref_frame_idx[primary_ref_frame]];
    std::memcpy(prev_gm, r.gm_params, sizeof prev_gm);
    std::memcpy(feature_enabled, r.feature_enabled, sizeof feature_enabled);
    std::memcpy(feature_data, r.feature_data, sizeof feature_data);
  }
  // tile_info
  const uint32_t mi_cols = 2 * ((frame_width + 7) >> 3), mi_rows = 2 * ((frame_height + 7) >> 3);
  const uint32_t sb_cols = s.use_128x128_superblock ? ((mi_cols + 31) >> 5) : ((mi_cols + 15) >> 4);
  const uint32_t sb_rows = s.use_128x128_superblock ? ((mi_rows + 31) >> 5) : ((mi_rows + 15) >> 4);
  const uint32_t sb_shift = s.use_128x128_superblock ? 5 : 4;
  const uint32_t sb_size = sb_shift + 2;
  const uint32_t max_tile_width_sb = 4096 >> sb_size;
  uint32_t max_tile_area_sb = (4096 * 2304) >> (2 * sb_size);
  const uint32_t min_log2_tile_cols = TileLog2(max_tile_width_sb, sb_cols);
  const uint32_t max_log2_tile_cols = TileLog2(1, std::min(sb_cols, 64u));
  const uint32_t max_log2_tile_rows = TileLog2(1, std::min(sb_rows, 64u));
  // Tiles may be at most 4096 pixels wide and 4096 * 2304 pixels in area. These limits give the
  // least number of splits, which the stream does not code and the reader must therefore work out.
  const uint32_t min_log2_tiles = std::max(min_log2_tile_cols, TileLog2(max_tile_area_sb, sb_rows * sb_cols));
  uint32_t tile_cols = 0, tile_rows = 0, cols_log2 = 0, rows_log2 = 0;
  if (br.Bit()) {  // uniform_tile_spacing_flag
    cols_log2 = min_log2_tile_cols;
    while (cols_log2 < max_log2_tile_cols && br.Bit()) ++cols_log2;
    // Tile width is rounded up, so the last column can be narrower and there can be fewer columns
    // than the power of two suggests. 30 superblocks with cols_log2 = 2 give w = 8 and tiles of 8,
    // 8, 8 and 6.
    uint32_t w = (sb_cols + (1u << cols_log2) - 1) >> cols_log2;
    for (uint32_t start = 0; start < sb_cols; start += w) ++tile_cols;
    uint32_t min_log2_tile_rows = min_log2_tiles > cols_log2 ? min_log2_tiles - cols_log2 : 0;
    rows_log2 = min_log2_tile_rows;
    while (rows_log2 < max_log2_tile_rows && br.Bit()) ++rows_log2;
    uint32_t h = (sb_rows + (1u << rows_log2) - 1) >> rows_log2;
    for (uint32_t start = 0; start < sb_rows; start += h) ++tile_rows;
  } else {
    uint32_t widest = 0;
    // The largest size still allowed shrinks as start moves on, and it sets how many bits Ns
    // reads. A size is at least 1, so the loop moves forward; the overrun test stops it early on
    // short data.
    for (uint32_t start = 0; start < sb_cols && !br.Overrun();) {
      uint32_t size_sb = Ns(br, std::min(sb_cols - start, max_tile_width_sb)) + 1;
      widest = std::max(widest, size_sb);
      start += size_sb;
      ++tile_cols;
    }
    cols_log2 = TileLog2(1, tile_cols);
    if (min_log2_tiles > 0) {
      max_tile_area_sb = (sb_rows * sb_cols) >> (min_log2_tiles + 1);
    } else {
      max_tile_area_sb = sb_rows * sb_cols;
    }
    // The height limit follows from the area limit and the widest column. The max calls keep the
    // divisor and the result from being 0.
    uint32_t max_tile_height_sb = std::max(max_tile_area_sb / std::max(widest, 1u), 1u);
    for (uint32_t start = 0; start < sb_rows && !br.Overrun();) {
      start += Ns(br, std::min(sb_rows - start, max_tile_height_sb)) + 1;
      ++tile_rows;
    }
    rows_log2 = TileLog2(1, tile_rows);
  }
  uint32_t tile_size_bytes = 4;
  if (cols_log2 > 0 || rows_log2 > 0) {
    // With more than one tile, a tile number of this width comes first, then the byte count that
    // TileGroup uses for its tile size fields.
    br.Bits(static_cast<int>(rows_log2 + cols_log2));
    tile_size_bytes = br.Bits(2) + 1;
  }
  // quantization_params
  const uint32_t base_q_idx = br.Bits(8);
  auto delta_q = [&]() -> int32_t { return br.Bit() ? Su(br, 7) : 0; };
  int32_t dq_ydc = delta_q(), dq_udc = 0, dq_uac = 0, dq_vdc = 0, dq_vac = 0;
  if (s.num_planes > 1) {
    bool diff_uv = s.separate_uv_delta_q ? static_cast<bool>(br.Bit()) : false;
    dq_udc = delta_q();
    dq_uac = delta_q();
    if (diff_uv) {
      dq_vdc = delta_q();
      dq_vac = delta_q();
    } else {
      // Without separate V values the U ones apply to both planes. They matter beyond this point
      // because the lossless test looks at them.
      dq_vdc = dq_udc;
      dq_vac = dq_uac;
    }
  }
  if (br.Bit()) {  // using_qmatrix
    br.Bits(4);
    br.Bits(4);
    if (s.separate_uv_delta_q) br.Bits(4);
  }
  // segmentation_params
  bool segmentation_enabled = br.Bit();
  if (segmentation_enabled) {
    bool update_data = true;
    if (primary_ref_frame != kPrimaryRefNone) {
      // Two flags in a row: the second is coded only if the first says that the segment map is
      // updated.
      if (br.Bit()) br.Bit();
      update_data = br.Bit();
    }
    if (update_data) {
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
          // A disabled feature is stored as 0, so a data update replaces the inherited table
          // completely.
          int32_t value = 0;
          bool enabled = br.Bit();
          feature_enabled[i][j] = enabled;
          if (enabled) {
            int bits = kFeatureBits[j], limit = kFeatureMax[j];
            if (kFeatureSigned[j]) {
              value = std::clamp(Su(br, 1 + bits), -limit, limit);
            } else {
              value = std::clamp(static_cast<int32_t>(br.Bits(bits)), 0, limit);
            }
          }
          feature_data[i][j] = value;
        }
      }
    }
  } else {
    std::memset(feature_enabled, 0, sizeof feature_enabled);
    std::memset(feature_data, 0, sizeof feature_data);
  }
  // delta_q_params, delta_lf_params
  bool delta_q_present = base_q_idx > 0 ? static_cast<bool>(br.Bit()) : false;
  if (delta_q_present) {
    br.Bits(2);
    if (!allow_intrabc && br.Bit()) {
      br.Bits(2);
      br.Bit();
    }
  }
  // A frame counts as lossless only if each of the eight segments ends at quantizer index 0 with
  // no deltas. The filter sections below are left out of the stream in that case, so a wrong
  // answer here moves the position of the tile data.
  bool coded_lossless = true;
  for (int seg = 0; seg < 8; ++seg) {
    int32_t q = static_cast<int32_t>(base_q_idx);
    if (segmentation_enabled && feature_enabled[seg][0]) q = std::clamp(q + feature_data[seg][0], 0, 255);
    bool lossless = q == 0 && dq_ydc == 0 && dq_uac == 0 && dq_udc == 0 && dq_vac == 0 && dq_vdc == 0;
    if (!lossless) coded_lossless = false;
  }
  const bool all_lossless = coded_lossless && frame_width == upscaled_width;
  // loop_filter_params
  if (!(coded_lossless || allow_intrabc)) {
    uint32_t l0 = br.Bits(6), l1 = br.Bits(6);
    if (s.num_planes > 1 && (l0 || l1)) {
      br.Bits(6);
      br.Bits(6);
    }
    br.Bits(3);
    if (br.Bit()) {    // loop_filter_delta_enabled
      if (br.Bit()) {  // loop_filter_delta_update
        for (int i = 0; i < 8; ++i) {
          if (br.Bit()) Su(br, 7);
        }
        for (int i = 0; i < 2; ++i) {
          if (br.Bit()) Su(br, 7);
        }
      }
    }
  }
  // cdef_params
  if (!(coded_lossless || allow_intrabc || !s.enable_cdef)) {
    br.Bits(2);
    uint32_t cdef_bits = br.Bits(2);
    // The strength count is a power of two: cdef_bits = 2 gives four entries of 6 bits, or 12 bits
    // with chroma.
    for (uint32_t i = 0; i < (1u << cdef_bits); ++i) {
      br.Bits(6);
      if (s.num_planes > 1) br.Bits(6);
    }
  }
  // lr_params
  if (!(all_lossless || allow_intrabc || !s.enable_restoration)) {
    bool uses_lr = false, uses_chroma_lr = false;
    for (uint32_t i = 0; i < s.num_planes; ++i) {
      if (br.Bits(2) != 0) {
        uses_lr = true;
        if (i > 0) uses_chroma_lr = true;
      }
    }
    if (uses_lr) {
      if (s.use_128x128_superblock) {
        br.Bit();
      } else if (br.Bit()) {
        br.Bit();
      }
      if (s.subsampling_x && s.subsampling_y && uses_chroma_lr) br.Bit();
    }
  }
  if (!coded_lossless) br.Bit();  // tx_mode_select
  bool reference_select = frame_is_intra ? false : static_cast<bool>(br.Bit());
  // skip_mode_params
  auto rel = [&](uint32_t a, uint32_t b) -> int32_t {
    if (!s.enable_order_hint) return 0;
    // Order hints wrap, so the difference is sign-extended from order_hint_bits. With 7 bits, a =
    // 2 and b = 126 give -124, which comes out as 4: frame 2 lies four after 126.
    int32_t diff = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    int32_t m = 1 << (s.order_hint_bits - 1);
    return (diff & (m - 1)) - (diff & m);
  };
  bool skip_mode_allowed = false;
  if (!(frame_is_intra || !reference_select || !s.enable_order_hint)) {
    // Finds the nearest earlier and the nearest later reference in display order. The skip-mode
    // bit is in the stream when both exist, or when there are two earlier ones with different
    // hints; otherwise it must not be read.
    int forward = -1, backward = -1;
    uint32_t forward_hint = 0, backward_hint = 0;
    for (int i = 0; i < 7; ++i) {
      uint32_t h = slots_[ref_frame_idx[i]].order_hint;
      if (rel(h, order_hint) < 0) {
        if (forward < 0 || rel(h, forward_hint) > 0) {
          forward = i;
          forward_hint = h;
        }
      } else if (rel(h, order_hint) > 0) {
        if (backward < 0 || rel(h, backward_hint) < 0) {
          backward = i;
          backward_hint = h;
        }
      }
    }
    if (forward < 0) {
      skip_mode_allowed = false;
    } else if (backward >= 0) {
      skip_mode_allowed = true;
    } else {
      int second = -1;
      uint32_t second_hint = 0;
      for (int i = 0; i < 7; ++i) {
        uint32_t h = slots_[ref_frame_idx[i]].order_hint;
        if (rel(h, forward_hint) < 0 && (second < 0 || rel(h, second_hint) > 0)) {
          second = i;
          second_hint = h;
        }
      }
      skip_mode_allowed = second >= 0;
    }
  }
  if (skip_mode_allowed) br.Bit();
  if (!(frame_is_intra || error_resilient || !s.enable_warped_motion)) br.Bit();
  br.Bit();  // reduced_tx_set
  // global_motion_params
  int32_t gm[8][6];
  DefaultGm(gm);
  if (!frame_is_intra) {
    // Type 1 is a pure shift, 2 adds rotation and zoom, and 3 is fully affine. A reference without
    // parameters keeps the identity set by DefaultGm.
    for (int ref = 1; ref <= 7; ++ref) {
      int type = 0;
      if (br.Bit()) {
        if (br.Bit()) {
          type = 2;
        } else {
          type = br.Bit() ? 1 : 3;
        }
      }
      auto param = [&](int idx) {
        int abs_bits = 12, prec_bits = 15;
        if (idx < 2) {
          if (type == 1) {
            abs_bits = 9 - !allow_high_precision_mv;
            prec_bits = 3 - !allow_high_precision_mv;
          } else {
            abs_bits = 12;
            prec_bits = 6;
          }
        }
        int prec_diff = kWarpedModelPrecBits - prec_bits;
        int32_t round = (idx % 3) == 2 ? (1 << kWarpedModelPrecBits) : 0;
        int32_t sub = (idx % 3) == 2 ? (1 << prec_bits) : 0;
        int32_t mx = 1 << abs_bits;
        // The prediction is scaled down to the coded precision and has 1.0 removed from the
        // diagonal entries, so the coded value is a small offset. For idx 2 with an identity
        // reference, r = (65536 >> 1) - 32768 = 0, and a decoded 0 gives 65536 back.
        int32_t r = (prev_gm[ref][idx] >> prec_diff) - sub;
        gm[ref][idx] =
            static_cast<int32_t>(static_cast<uint32_t>(DecodeSignedSubexpWithRef(br, -mx, mx + 1, r)) << prec_diff) +
            round;
      };
      if (type >= 2) {
        param(2);
        param(3);
        if (type == 3) {
          param(4);
          param(5);
        } else {
          // Rotation with zoom has two free values, so the other two matrix entries are copied
          // from them with the sign of one turned.
          gm[ref][4] = -gm[ref][3];
          gm[ref][5] = gm[ref][2];
        }
      }
      if (type >= 1) {
        // The shift is coded after the matrix entries although its indices come first; changing
        // the order would decode both wrongly.
        param(0);
        param(1);
      }
    }
  }
  // film_grain_params
  if (s.film_grain_params_present && (show_frame || showable_frame)) {
    if (br.Bit()) {  // apply_grain
      br.Bits(16);
      bool update_grain = frame_type == kInterFrame ? static_cast<bool>(br.Bit()) : true;
      // Without an update the grain values come from a reference named by 3 bits, and nothing else
      // of this section follows.
      if (!update_grain) {
        br.Bits(3);
      } else {
        uint32_t num_y = br.Bits(4);
        for (uint32_t i = 0; i < num_y; ++i) br.Bits(16);
        bool from_luma = s.mono_chrome ? false : static_cast<bool>(br.Bit());
        uint32_t num_cb = 0, num_cr = 0;
        if (!(s.mono_chrome || from_luma || (s.subsampling_x && s.subsampling_y && num_y == 0))) {
          num_cb = br.Bits(4);
          for (uint32_t i = 0; i < num_cb; ++i) br.Bits(16);
          num_cr = br.Bits(4);
          for (uint32_t i = 0; i < num_cr; ++i) br.Bits(16);
        }
        br.Bits(2);
        uint32_t lag = br.Bits(2);
        // Number of filter coefficients of 8 bits each for the coded lag. Lag 3 gives 24 for luma,
        // and 25 for chroma when luma points exist, as chroma then has one more for the luma term.
        uint32_t pos_luma = 2 * lag * (lag + 1);
        uint32_t pos_chroma = pos_luma;
        if (num_y) {
          pos_chroma = pos_luma + 1;
          br.Skip(8 * pos_luma);
        }
        if (from_luma || num_cb) br.Skip(8 * pos_chroma);
        if (from_luma || num_cr) br.Skip(8 * pos_chroma);
        br.Bits(2);
        br.Bits(2);
        if (num_cb) br.Bits(25);
        if (num_cr) br.Bits(25);
        br.Bit();
        br.Bit();
      }
    }
  }
  if (br.Overrun()) {
    *err = "av1: truncated frame header";
    return false;
  }
  // Reference update.
  for (int i = 0; i < 8; ++i) {
    // Each set bit stores this frame in one slot: a mask of 5 updates slots 0 and 2. These values
    // feed the size, motion, segmentation and order-hint reads of later headers.
    if (!((refresh_frame_flags >> i) & 1)) continue;
    Av1RefSlot& slot = slots_[i];
    slot.valid = true;
    slot.frame_type = frame_type;
    slot.order_hint = order_hint;
    slot.upscaled_width = upscaled_width;
    slot.frame_width = frame_width;
    slot.frame_height = frame_height;
    slot.render_width = render_width;
    slot.render_height = render_height;
    std::memcpy(slot.gm_params, gm, sizeof gm);
    std::memcpy(slot.feature_enabled, feature_enabled, sizeof feature_enabled);
    std::memcpy(slot.feature_data, feature_data, sizeof feature_data);
  }
  tile_cols_ = tile_cols;
  tile_rows_ = tile_rows;
  tile_cols_log2_ = cols_log2;
  tile_rows_log2_ = rows_log2;
  tile_size_bytes_ = tile_size_bytes;
  seen_frame_header_ = true;
  return true;
}

bool Av1Parser::TileGroup(const uint8_t* payload, size_t size, size_t header_bytes, size_t, std::vector<Subsample>* out,
                          std::string* err) {
  // Splits one tile group into ranges, using the tile layout of the last frame header.
  // header_bytes is the length of a frame header in the same payload, or 0 for a separate tile
  // group OBU.
  if (header_bytes > size) {
    *err = "av1: frame header runs past its OBU";
    return false;
  }
  const uint8_t* tg = payload + header_bytes;
  size_t sz = size - header_bytes;
  const uint32_t num_tiles = tile_cols_ * tile_rows_;
  BitReader br(tg, sz);
  uint32_t tg_start = 0, tg_end = num_tiles - 1;
  if (num_tiles > 1 && br.Bit()) {
    int bits = static_cast<int>(tile_cols_log2_ + tile_rows_log2_);
    // A frame can be spread over several groups, and then the first and last tile numbers are
    // coded. Without them the group covers the whole frame.
    tg_start = br.Bits(bits);
    tg_end = br.Bits(bits);
  }
  br.ByteAlign();
  if (br.Overrun() || tg_end < tg_start || tg_end >= num_tiles) {
    *err = "av1: bad tile group header";
    return false;
  }
  size_t p = br.Position() / 8;
  // Covers the frame header and the group's own header. p is counted from tg, so header_bytes has
  // to be added.
  AddClear(*out, static_cast<uint32_t>(header_bytes + p));
  for (uint32_t tile = tg_start; tile <= tg_end; ++tile) {
    size_t tile_size = 0;
    // The last tile of a group has no size field and takes the bytes that are left.
    if (tile == tg_end) {
      tile_size = sz - p;
    } else {
      if (sz - p < tile_size_bytes_) {
        *err = "av1: truncated tile size";
        return false;
      }
      // The size is little-endian and stored minus one: bytes 0F 01 read as 271 and mean 272. The
      // size field itself stays clear.
      for (uint32_t i = 0; i < tile_size_bytes_; ++i) tile_size |= size_t(tg[p + i]) << (8 * i);
      tile_size += 1;
      p += tile_size_bytes_;
      AddClear(*out, tile_size_bytes_);
      if (tile_size > sz - p) {
        *err = "av1: tile runs past its OBU";
        return false;
      }
    }
    // Protected ranges are whole blocks; the remainder leads in the clear.
    size_t rem = tile_size % 16;
    // A tile of 100 bytes becomes 4 clear and 96 protected ones. A tile under 16 bytes stays clear
    // as a whole.
    AddClear(*out, static_cast<uint32_t>(rem));
    AddProtected(*out, static_cast<uint32_t>(tile_size - rem));
    p += tile_size;
  }
  // Once the last tile is in, the next frame header is a new one and must be parsed, not skipped
  // as a repeat.
  if (tg_end == num_tiles - 1) seen_frame_header_ = false;
  return true;
}

// The ranges in out follow the sample in byte order. On false, out may be partly filled and the
// slots may already have moved on, so the list is not to be used.
bool Av1Parser::Subsamples(const uint8_t* data, size_t size, std::vector<Subsample>* out, std::string* err) {
  out->clear();
  tile_group_offsets_.clear();
  size_t p = 0;
  while (p < size) {
    uint8_t h = data[p];
    if (h & 0x80) {
      *err = "av1: forbidden bit set in OBU header";
      return false;
    }
    uint32_t type = (h >> 3) & 15;
    bool ext = h & 4;
    size_t hl = ext ? 2 : 1;
    if (size - p < hl) {
      *err = "av1: truncated OBU header";
      return false;
    }
    uint32_t tid = ext ? data[p + 1] >> 5 : 0, sid = ext ? (data[p + 1] >> 3) & 3 : 0;
    uint64_t obu_size = size - p - hl;
    if (h & 2) {
      size_t ll = 0;
      if (!ReadLeb128(data + p + hl, size - p - hl, &obu_size, &ll)) {
        *err = "av1: bad OBU size";
        return false;
      }
      hl += ll;
    }
    if (obu_size > size - p - hl) {
      *err = "av1: OBU runs past the sample";
      return false;
    }
    const uint8_t* payload = data + p + hl;
    const size_t n = static_cast<size_t>(obu_size);
    switch (type) {
      case 1:
        if (!ParseSequenceHeader(payload, n, err)) return false;
        AddClear(*out, static_cast<uint32_t>(hl + n));
        break;
      case 2:
        seen_frame_header_ = false;
        AddClear(*out, static_cast<uint32_t>(hl + n));
        break;
      case 3:
      case 7:
        // Type 7 repeats a header already seen for the same frame. It is not parsed again, since
        // that would apply the slot changes twice.
        if (!seen_frame_header_) {
          BitReader br(payload, n);
          if (!FrameHeader(br, tid, sid, err)) return false;
        }
        AddClear(*out, static_cast<uint32_t>(hl + n));
        break;
      case 6: {
        BitReader br(payload, n);
        if (!FrameHeader(br, tid, sid, err)) return false;
        // A frame OBU carries tiles, so a header that just shows a stored frame has no place in
        // it.
        if (!seen_frame_header_) {
          *err = "av1: frame OBU shows an existing frame";
          return false;
        }
        // Tile data starts on a byte boundary after the header, and TileGroup is given that
        // position in whole bytes.
        br.ByteAlign();
        if (br.Overrun()) {
          *err = "av1: truncated frame header";
          return false;
        }
        AddClear(*out, static_cast<uint32_t>(hl));
        // The offset is counted from the start of this OBU, its header included, and not from the
        // start of the sample.
        tile_group_offsets_.push_back(hl + br.Position() / 8);
        if (!TileGroup(payload, n, br.Position() / 8, 0, out, err)) return false;
        break;
      }
      case 4:
        if (!seen_frame_header_) {
          *err = "av1: tile group without frame header";
          return false;
        }
        AddClear(*out, static_cast<uint32_t>(hl));
        tile_group_offsets_.push_back(hl);
        if (!TileGroup(payload, n, 0, 0, out, err)) return false;
        break;
      // Other types, such as metadata and padding, hold no tiles and are passed through in the
      // clear.
      default:
        AddClear(*out, static_cast<uint32_t>(hl + n));
        break;
    }
    p += hl + n;
  }
  return true;
}

}  // namespace vostrel::cmaf
