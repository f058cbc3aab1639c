/*
 * Splits an H.264 sample into clear and protected byte ranges, leaving NAL lengths, headers and
 * non-slice units clear. ParseAvcC must run first: it sets the NAL length size and fills the
 * parameter set maps, which in-band sets can later replace. Subsamples then walks the
 * length-prefixed NAL units and asks SliceHeaderBytes where the slice data begins. That method
 * reads a slice header bit by bit, since its layout depends on the stored sets, and converts the
 * end position back to escaped bytes.
 */
#include "cmaf/h264.h"

#include <cstdio>

namespace vostrel::cmaf {

// Drops each 03 byte that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. The zero count
// restarts after a dropped byte, as those zeros must not trigger a second removal.
std::vector<uint8_t> UnescapeRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

namespace {

// Number of escaped bytes that hold the first `rbsp_bytes` bytes of payload.
size_t EscapedLength(const uint8_t* data, size_t size, size_t rbsp_bytes) {
  // Repeats the zero counting of UnescapeRbsp, and the two must stay in step. For 00 00 03 01 and
  // three payload bytes the result is 4, because the 03 is passed over without being counted.
  size_t got = 0;
  int zeros = 0;
  size_t i = 0;
  for (; i < size && got < rbsp_bytes; ++i) {
    uint8_t b = data[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    ++got;
  }
  return i;
}

// Profiles whose sequence parameter set carries the chroma format, bit depth and scaling matrix
// fields. A profile missing here would have every later field read from the wrong bit.
bool HighProfile(uint32_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

void SkipScalingList(BitReader& br, int size) {
  // The values matter only for knowing how many deltas are coded: once next is 0, no more are
  // read. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so the list ends after one code.
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int delta = br.Se();
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
    if (br.Overrun()) return;
  }
}

}  // namespace

bool H264Parser::ParseAvcC(const uint8_t* d, size_t n, std::string* err) {
  if (n < 7 || d[0] != 1) {
    *err = "h264: codec configuration is not an avcC record";
    return false;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", d[1], d[2], d[3]);
  codec_string_ = buf;
  // The low two bits hold the length size minus one, so 0xff gives 4.
  nal_length_size_ = (d[4] & 3) + 1;
  if (nal_length_size_ == 3) {
    *err = "h264: unsupported NAL length size 3";
    return false;
  }
  size_t p = 5;
  // First pass reads sequence sets, whose count is in the low five bits; the second reads picture
  // sets with a full-byte count. Bytes after them are ignored.
  for (int kind = 0; kind < 2; ++kind) {
    if (p >= n) {
      *err = "h264: truncated avcC record";
      return false;
    }
    int count = kind == 0 ? (d[p] & 0x1f) : d[p];
    ++p;
    for (int i = 0; i < count; ++i) {
      if (p + 2 > n) {
        *err = "h264: truncated avcC record";
        return false;
      }
      size_t len = (size_t(d[p]) << 8) | d[p + 1];
      p += 2;
      if (len == 0 || p + len > n) {
        *err = "h264: truncated avcC record";
        return false;
      }
      bool ok = kind == 0 ? ParseSps(d + p, len, err) : ParsePps(d + p, len, err);
      if (!ok) return false;
      p += len;
    }
  }
  if (sps_.empty() || pps_.empty()) {
    *err = "h264: avcC record without parameter sets";
    return false;
  }
  return true;
}

bool H264Parser::ParseSps(const uint8_t* nal, size_t size, std::string* err) {
  if (size < 4) {
    *err = "h264: short sequence parameter set";
    return false;
  }
  auto rbsp = UnescapeRbsp(nal + 1, size - 1);
  BitReader br(rbsp.data(), rbsp.size());
  H264Sps s;
  s.profile_idc = br.Bits(8);
  // Constraint flags and level do not affect slice header layout.
  br.Bits(16);
  uint32_t id = br.Ue();
  if (id > 31) {
    *err = "h264: bad sequence parameter set id";
    return false;
  }
  if (HighProfile(s.profile_idc)) {
    s.chroma_format_idc = br.Ue();
    if (s.chroma_format_idc > 3) {
      *err = "h264: bad chroma format";
      return false;
    }
    if (s.chroma_format_idc == 3) s.separate_colour_plane = br.Bit();
    br.Ue();
    br.Ue();
    br.Bit();
    if (br.Bit()) {
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        // The first six lists are 4x4 with 16 entries, the others 8x8 with 64. An absent list has
        // no bits beyond its flag.
        if (br.Bit()) SkipScalingList(br, i < 6 ? 16 : 64);
      }
    }
  }
  uint32_t lmfn = br.Ue();
  if (lmfn > 12) {
    *err = "h264: bad log2_max_frame_num";
    return false;
  }
  s.log2_max_frame_num = lmfn + 4;
  s.poc_type = br.Ue();
  if (s.poc_type == 0) {
    uint32_t l = br.Ue();
    if (l > 12) {
      *err = "h264: bad log2_max_pic_order_cnt_lsb";
      return false;
    }
    s.log2_max_poc_lsb = l + 4;
  } else if (s.poc_type == 1) {
    s.delta_pic_order_always_zero = br.Bit();
    br.Se();
    br.Se();
    uint32_t cycle = br.Ue();
    if (cycle > 255) {
      *err = "h264: bad pic order count cycle";
      return false;
    }
    for (uint32_t i = 0; i < cycle && !br.Overrun(); ++i) br.Se();
  } else if (s.poc_type != 2) {
    *err = "h264: bad pic order count type";
    return false;
  }
  br.Ue();
  br.Bit();
  br.Ue();
  br.Ue();
  s.frame_mbs_only = br.Bit();
  // Nothing after frame_mbs_only is needed to read a slice header, so parsing stops here. One
  // check covers all reads above, and storing only after it keeps a truncated set from replacing a
  // good one with the same id.
  if (br.Overrun()) {
    *err = "h264: truncated sequence parameter set";
    return false;
  }
  sps_[id] = s;
  return true;
}

bool H264Parser::ParsePps(const uint8_t* nal, size_t size, std::string* err) {
  if (size < 2) {
    *err = "h264: short picture parameter set";
    return false;
  }
  auto rbsp = UnescapeRbsp(nal + 1, size - 1);
  BitReader br(rbsp.data(), rbsp.size());
  H264Pps p;
  uint32_t id = br.Ue();
  p.sps_id = br.Ue();
  if (id > 255 || p.sps_id > 31) {
    *err = "h264: bad picture parameter set id";
    return false;
  }
  p.entropy_coding_mode = br.Bit();
  p.bottom_field_pic_order_in_frame_present = br.Bit();
  if (br.Ue() > 0) {
    // Slice groups (FMO) are refused when a slice uses them.
    p.slice_groups = true;
    pps_[id] = p;
    return true;
  }
  p.num_ref_idx_l0_default = br.Ue() + 1;
  p.num_ref_idx_l1_default = br.Ue() + 1;
  p.weighted_pred = br.Bit();
  p.weighted_bipred_idc = br.Bits(2);
  br.Se();
  br.Se();
  br.Se();
  p.deblocking_filter_control_present = br.Bit();
  br.Bit();
  p.redundant_pic_cnt_present = br.Bit();
  if (br.Overrun() || p.num_ref_idx_l0_default > 32 || p.num_ref_idx_l1_default > 32) {
    *err = "h264: truncated picture parameter set";
    return false;
  }
  pps_[id] = p;
  return true;
}

bool H264Parser::SliceHeaderBytes(const uint8_t* nal, size_t size, size_t* out, std::string* err) {
  if (size < 2) {
    *err = "h264: empty slice";
    return false;
  }
  const uint32_t nal_ref_idc = (nal[0] >> 5) & 3;
  const uint32_t nal_type = nal[0] & 0x1f;
  const bool idr = nal_type == 5;
  // Slice headers are short; unescape a prefix first and the whole NAL only
  // when the header runs past it.
  size_t window = size - 1 < 1024 ? size - 1 : 1024;
  // Runs at most twice: a header that overruns the prefix is read again from its start over the
  // whole NAL.
  for (;;) {
    auto rbsp = UnescapeRbsp(nal + 1, window);
    BitReader br(rbsp.data(), rbsp.size());
    br.Ue();  // first_mb_in_slice
    uint32_t slice_type = br.Ue();
    if (slice_type > 9) {
      *err = "h264: bad slice type";
      return false;
    }
    uint32_t st = slice_type % 5;
    uint32_t pps_id = br.Ue();
    auto pit = pps_.find(pps_id);
    if (pit == pps_.end()) {
      *err = "h264: slice refers to an unknown picture parameter set";
      return false;
    }
    const H264Pps& pps = pit->second;
    if (pps.slice_groups) {
      *err = "h264: slice groups are not supported";
      return false;
    }
    auto sit = sps_.find(pps.sps_id);
    if (sit == sps_.end()) {
      *err = "h264: slice refers to an unknown sequence parameter set";
      return false;
    }
    const H264Sps& sps = sit->second;
    if (sps.separate_colour_plane) br.Bits(2);
    br.Bits(static_cast<int>(sps.log2_max_frame_num));
    bool field_pic = false;
    if (!sps.frame_mbs_only) {
      field_pic = br.Bit();
      if (field_pic) br.Bit();
    }
    if (idr) br.Ue();
    if (sps.poc_type == 0) {
      br.Bits(static_cast<int>(sps.log2_max_poc_lsb));
      if (pps.bottom_field_pic_order_in_frame_present && !field_pic) br.Se();
    }
    if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
      br.Se();
      if (pps.bottom_field_pic_order_in_frame_present && !field_pic) br.Se();
    }
    if (pps.redundant_pic_cnt_present) br.Ue();
    const bool is_p = st == 0 || st == 3, is_b = st == 1, is_i = st == 2 || st == 4;
    if (is_b) br.Bit();
    // The picture set defaults hold unless the slice overrides them. The counts must be right
    // because they set how many entries the weight table below has.
    uint32_t l0 = pps.num_ref_idx_l0_default, l1 = pps.num_ref_idx_l1_default;
    if (is_p || is_b) {
      if (br.Bit()) {
        l0 = br.Ue() + 1;
        if (is_b) l1 = br.Ue() + 1;
      }
    }
    if (l0 > 32 || l1 > 32) {
      *err = "h264: bad reference count";
      return false;
    }
    auto modification = [&]() {
      if (!br.Bit()) return;
      for (int guard = 0; guard < 100 && !br.Overrun(); ++guard) {
        uint32_t idc = br.Ue();
        if (idc == 3) return;
        if (idc > 5) {
          // Skipping one bit past the end forces the overrun flag, so an invalid code leaves
          // through the overrun check below instead of letting the parse go on out of step.
          br.Skip(br.BitsLeft() + 1);
          return;
        }
        br.Ue();
      }
    };
    if (!is_i) {
      modification();
      if (is_b) modification();
    }
    if ((pps.weighted_pred && is_p) || (pps.weighted_bipred_idc == 1 && is_b)) {
      // Separately coded colour planes are each treated as monochrome, so no chroma weights are
      // present.
      const uint32_t chroma_array_type = sps.separate_colour_plane ? 0 : sps.chroma_format_idc;
      br.Ue();
      if (chroma_array_type != 0) br.Ue();
      auto table = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && !br.Overrun(); ++i) {
          // One weight and offset pair for luma, then a pair for each of the two chroma planes,
          // each group behind its own flag.
          if (br.Bit()) {
            br.Se();
            br.Se();
          }
          if (chroma_array_type != 0 && br.Bit()) {
            for (int j = 0; j < 2; ++j) {
              br.Se();
              br.Se();
            }
          }
        }
      };
      table(l0);
      if (is_b) table(l1);
    }
    // Reference marking is present only in reference pictures; an IDR picture has two flags in
    // place of the operation list.
    if (nal_ref_idc != 0) {
      if (idr) {
        br.Bit();
        br.Bit();
      } else if (br.Bit()) {
        for (int guard = 0; guard < 100 && !br.Overrun(); ++guard) {
          uint32_t mmco = br.Ue();
          if (mmco == 0) break;
          if (mmco > 6) {
            br.Skip(br.BitsLeft() + 1);
            break;
          }
          // Operation 3 has two operands, 5 has none, and 1, 2, 4 and 6 have one each.
          if (mmco == 1 || mmco == 3) br.Ue();
          if (mmco == 2) br.Ue();
          if (mmco == 3 || mmco == 6) br.Ue();
          if (mmco == 4) br.Ue();
        }
      }
    }
    if (pps.entropy_coding_mode && !is_i) br.Ue();
    br.Se();
    // Only SP (3) and SI (4) slices carry the second quantiser delta, and SP has a switching flag
    // before it.
    if (st == 3 || st == 4) {
      if (st == 3) br.Bit();
      br.Se();
    }
    if (pps.deblocking_filter_control_present) {
      // A value of 1 turns the deblocking filter off, and then no offsets follow.
      if (br.Ue() != 1) {
        br.Se();
        br.Se();
      }
    }
    if (br.Overrun()) {
      if (window < size - 1) {
        window = size - 1;
        continue;
      }
      *err = "h264: truncated slice header";
      return false;
    }
    // The 8 counts the NAL header byte; the rest is measured in unescaped bits.
    slice_header_bits_.push_back(8 + br.Position());
    // Rounds up so that a byte shared by header and slice data stays clear: 37 bits take 5 bytes,
    // or 6 with the NAL header when nothing is escaped.
    size_t rbsp_bytes = (br.Position() + 7) / 8;
    *out = 1 + EscapedLength(nal + 1, size - 1, rbsp_bytes);
    return true;
  }
}

bool H264Parser::Subsamples(const uint8_t* data, size_t size, std::vector<Subsample>* out, std::string* err) {
  out->clear();
  slice_header_bits_.clear();
  size_t p = 0;
  const size_t ls = static_cast<size_t>(nal_length_size_);
  while (p < size) {
    if (size - p < ls) {
      *err = "h264: truncated NAL length";
      return false;
    }
    size_t len = 0;
    for (size_t i = 0; i < ls; ++i) len = (len << 8) | data[p + i];
    if (len == 0 || len > size - p - ls) {
      *err = "h264: NAL unit runs past the sample";
      return false;
    }
    const uint8_t* nal = data + p + ls;
    uint32_t type = nal[0] & 0x1f;
    // In-band sets are stored at once, so slices later in the same sample are read with them.
    if (type == 7) {
      if (!ParseSps(nal, len, err)) return false;
    } else if (type == 8) {
      if (!ParsePps(nal, len, err)) return false;
    }
    if (type == 1 || type == 5) {
      size_t header = 0;
      if (!SliceHeaderBytes(nal, len, &header, err)) return false;
      if (header > len) header = len;
      size_t rest = len - header;
      // Less than one 16-byte AES block could not be encrypted, so the whole unit is counted as
      // clear.
      if (rest < 16) {
        AddClear(*out, static_cast<uint32_t>(ls + len));
      } else {
        // With 4 length bytes, a 6-byte header and a 1000-byte NAL this adds 10 clear and 994
        // protected. A 24-byte clear unit just before it would merge in, giving 34 and 994.
        AddClear(*out, static_cast<uint32_t>(ls + header));
        AddProtected(*out, static_cast<uint32_t>(rest));
      }
    } else {
      AddClear(*out, static_cast<uint32_t>(ls + len));
    }
    p += ls + len;
  }
  return true;
}

}  // namespace vostrel::cmaf
