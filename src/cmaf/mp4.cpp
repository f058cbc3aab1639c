/*
 * Serialises CMAF initialisation and media segments into byte vectors with BoxWriter. Begin notes
 * where a box starts and End writes its size there, so the calls must nest exactly as the boxes
 * do. BuildInitSegment describes a single track with empty sample tables; BuildMediaSegment then
 * supplies timing, sizes and data for one fragment, tied to it by track id 1. With protection
 * enabled, the first adds the scheme, key id and constant IV, and the second adds the subsample
 * maps. Encryption itself has to be done before the payload is passed in.
 */
#include "cmaf/mp4.h"

namespace vostrel::cmaf {

const std::array<uint8_t, 16> kCommonSystemId = {0x10, 0x77, 0xef, 0xec, 0xc0, 0xb2, 0x4d, 0x02,
                                                 0xac, 0xe3, 0x3c, 0x1e, 0x52, 0xe2, 0xfb, 0x4b};

// Also written into frma, from which a reader learns the real format behind an "encv" or "enca"
// entry.
const char* SampleEntryType(Codec c) {
  switch (c) {
    case Codec::kH264:
      return "avc1";
    case Codec::kAV1:
      return "av01";
    case Codec::kAAC:
      return "mp4a";
  }
  return "mp4a";
}

namespace {

// mdhd's language: three lower-case ISO 639-2 letters, five bits each.
uint16_t PackedLanguage(const std::string& l) {
  // Any text that is not exactly three lower-case letters is stored as "und" instead of failing.
  if (l.size() != 3) return 0x55c4;  // "und"
  uint16_t v = 0;
  for (char c : l) {
    if (c < 'a' || c > 'z') return 0x55c4;
    // Subtracting 0x60 maps a to z onto 1 to 26. "eng" is 5, 14, 7, which packs to 0x15c7.
    v = static_cast<uint16_t>(v << 5 | (c - 0x60));
  }
  return v;
}

// The identity transform. The first two columns are 16.16 fixed point and the last is 2.30, which
// is why 1.0 appears as both 0x00010000 and 0x40000000.
void Matrix(BoxWriter& w) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.U32(v);
}

// Seven bits per byte, high bit set on all but the last: 200 is written as 80 80 81 48. The fixed
// width also lets Esds count four bytes for each length.
void DescriptorLength(BoxWriter& w, size_t n) {
  // Four-byte form keeps every length encodable.
  w.U8(0x80 | ((n >> 21) & 0x7f));
  w.U8(0x80 | ((n >> 14) & 0x7f));
  w.U8(0x80 | ((n >> 7) & 0x7f));
  w.U8(n & 0x7f);
}

void Esds(BoxWriter& w, const TrackInfo& t) {
  // Lengths precede their contents, so they are worked out from the innermost descriptor outwards,
  // each adding a tag byte and four length bytes. With 2 bytes of extradata, dsi is 7, dcd 25 and
  // es 34. A field added below must be added to these sums too.
  const size_t asc = t.extradata.size();
  const size_t dsi = 1 + 4 + asc;       // tag 5
  const size_t dcd = 1 + 4 + 13 + dsi;  // tag 4
  const size_t sl = 1 + 4 + 1;          // tag 6
  const size_t es = 3 + dcd + sl;       // tag 3 body
  w.BeginFull("esds", 0, 0);
  w.U8(0x03);
  DescriptorLength(w, es);
  w.U16(0);  // ES_ID
  w.U8(0);
  w.U8(0x04);
  DescriptorLength(w, 13 + dsi);
  // Start of the 13 fixed bytes counted in dcd: object type, stream type, a 3-byte buffer size and
  // two 4-byte bit rates, the last three left at zero.
  w.U8(0x40);  // MPEG-4 audio
  w.U8(0x15);  // audio stream
  w.U24(0);
  w.U32(0);
  w.U32(0);
  w.U8(0x05);
  DescriptorLength(w, asc);
  w.Bytes(t.extradata);
  w.U8(0x06);
  DescriptorLength(w, 1);
  w.U8(0x02);
  w.End();
}

void Sinf(BoxWriter& w, const TrackInfo& t, const Protection& p) {
  w.Begin("sinf");
  w.Begin("frma");
  w.FourCC(SampleEntryType(t.codec));
  w.End();
  w.BeginFull("schm", 0, 0);
  w.FourCC("cbcs");
  w.U32(0x00010000);
  w.End();
  w.Begin("schi");
  // Version 1 is needed because version 0 has no field for the block pattern. In that byte the
  // high half counts encrypted blocks and the low half clear ones, so 0x19 means 1 and 9.
  w.BeginFull("tenc", 1, 0);
  w.U8(0);
  // Video: 1 encrypted block in every 10; audio: whole samples.
  w.U8(t.kind == StreamKind::kVideo ? 0x19 : 0x00);
  w.U8(1);  // protected
  w.U8(0);  // per-sample IV size: constant IV
  w.Bytes(p.kid.data(), 16);
  // The constant IV and its length are present only because the per-sample IV size is zero. For
  // the same reason senc carries no IVs.
  w.U8(16);
  w.Bytes(p.iv.data(), 16);
  w.End();
  w.End();
  w.End();
}

void SampleEntry(BoxWriter& w, const TrackInfo& t, const Protection& p) {
  if (t.kind == StreamKind::kVideo) {
    w.Begin(p.enabled ? "encv" : SampleEntryType(t.codec));
    w.Zeros(6);
    w.U16(1);
    w.Zeros(16);
    w.U16(t.width);
    w.U16(t.height);
    w.U32(0x00480000);
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);
    w.Zeros(32);
    w.U16(0x0018);
    w.U16(0xffff);
    w.Begin(t.codec == Codec::kH264 ? "avcC" : "av1C");
    w.Bytes(t.extradata);
    w.End();
  } else {
    w.Begin(p.enabled ? "enca" : "mp4a");
    w.Zeros(6);
    w.U16(1);
    w.Zeros(8);
    w.U16(t.channels);
    w.U16(16);
    w.U16(0);
    w.U16(0);
    // The field is 16.16 fixed point, so 48000 fits but 96000 would overflow; such rates are
    // written as 0.
    w.U32(t.sample_rate <= 0xffff ? t.sample_rate << 16 : 0);
    Esds(w, t);
  }
  // Has to come before End, as sinf is a child of the sample entry.
  if (p.enabled) Sinf(w, t, p);
  w.End();
}

}  // namespace

std::vector<uint8_t> BuildInitSegment(const TrackInfo& t, const Protection& p) {
  BoxWriter w;
  w.Begin("ftyp");
  w.FourCC("cmfc");
  w.U32(0);
  w.FourCC("iso6");
  w.FourCC("cmfc");
  w.FourCC("mp41");
  w.End();
  w.Begin("moov");
  w.BeginFull("mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);
  w.U16(0x0100);
  w.Zeros(10);
  Matrix(w);
  w.Zeros(24);
  w.U32(2);
  w.End();
  w.Begin("trak");
  w.BeginFull("tkhd", 0, 3);
  w.U32(0);
  w.U32(0);
  w.U32(1);
  w.U32(0);
  w.U32(0);
  w.Zeros(8);
  w.U16(0);
  w.U16(t.kind == StreamKind::kAudio ? 1 : 0);
  w.U16(t.kind == StreamKind::kAudio ? 0x0100 : 0);
  w.U16(0);
  Matrix(w);
  w.U32(t.width << 16);
  w.U32(t.height << 16);
  w.End();
  // Starts presentation at media time `priming`, in track timescale units, so that the encoder's
  // lead-in is decoded but not played.
  if (t.priming > 0) {
    w.Begin("edts");
    w.BeginFull("elst", 1, 0);
    w.U32(1);
    w.U64(0);  // the whole fragmented track
    w.U64(static_cast<uint64_t>(t.priming));
    w.U16(1);
    w.U16(0);
    w.End();
    w.End();
  }
  w.Begin("mdia");
  w.BeginFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.timescale);
  w.U32(0);
  w.U16(PackedLanguage(t.language));
  w.U16(0);
  w.End();
  w.BeginFull("hdlr", 0, 0);
  w.U32(0);
  w.FourCC(t.kind == StreamKind::kVideo ? "vide" : "soun");
  w.Zeros(12);
  const char* name = t.kind == StreamKind::kVideo ? "VideoHandler" : "SoundHandler";
  // Both names have 12 letters; the 13th byte is the terminating zero that hdlr requires. A name
  // of another length needs another count.
  w.Bytes(reinterpret_cast<const uint8_t*>(name), 13);
  w.End();
  w.Begin("minf");
  if (t.kind == StreamKind::kVideo) {
    w.BeginFull("vmhd", 0, 1);
    w.Zeros(8);
    w.End();
  } else {
    w.BeginFull("smhd", 0, 0);
    w.Zeros(4);
    w.End();
  }
  w.Begin("dinf");
  w.BeginFull("dref", 0, 0);
  w.U32(1);
  // Flag 1 says the media is in the same file, so no location follows.
  w.BeginFull("url ", 0, 1);
  w.End();
  w.End();
  w.End();
  w.Begin("stbl");
  w.BeginFull("stsd", 0, 0);
  w.U32(1);
  SampleEntry(w, t, p);
  w.End();
  // The sample tables are mandatory but empty, since samples are described by each fragment's
  // trun.
  w.BeginFull("stts", 0, 0);
  w.U32(0);
  w.End();
  w.BeginFull("stsc", 0, 0);
  w.U32(0);
  w.End();
  w.BeginFull("stsz", 0, 0);
  w.U32(0);
  w.U32(0);
  w.End();
  w.BeginFull("stco", 0, 0);
  w.U32(0);
  w.End();
  w.End();  // stbl
  w.End();  // minf
  w.End();  // mdia
  w.End();  // trak
  w.Begin("mvex");
  w.BeginFull("trex", 0, 0);
  w.U32(1);
  w.U32(1);
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.End();
  w.End();
  // Version 1 lists key ids in the box itself: one id here, followed by a zero data length.
  if (p.enabled) {
    w.BeginFull("pssh", 1, 0);
    w.Bytes(kCommonSystemId.data(), 16);
    w.U32(1);
    w.Bytes(p.kid.data(), 16);
    w.U32(0);
    w.End();
  }
  w.End();  // moov
  return std::move(w.bytes());
}

std::vector<uint8_t> BuildMediaSegment(const TrackInfo& t, const Protection& p, uint32_t sequence,
                                       uint64_t base_decode_time, const std::vector<FragmentSample>& samples,
                                       const std::vector<uint8_t>& payload) {
  BoxWriter w;
  w.Begin("styp");
  w.FourCC("msdh");
  w.U32(0);
  w.FourCC("msdh");
  w.FourCC("cmfs");
  w.End();
  // Taken after styp, because data offsets count from the start of moof (default-base-is-moof).
  const size_t moof_start = w.size();
  w.Begin("moof");
  w.BeginFull("mfhd", 0, 0);
  w.U32(sequence);
  w.End();
  w.Begin("traf");
  w.BeginFull("tfhd", 0, 0x020000);  // default-base-is-moof
  w.U32(1);
  w.End();
  w.BeginFull("tfdt", 1, 0);
  w.U64(base_decode_time);
  w.End();
  const bool video = t.kind == StreamKind::kVideo;
  // Data offset, then duration, size and flags for each sample. Video adds composition offsets,
  // which version 1 of trun makes signed.
  uint32_t flags = 0x001 | 0x100 | 0x200 | 0x400;
  if (video) flags |= 0x800;
  w.BeginFull("trun", 1, flags);
  w.U32(static_cast<uint32_t>(samples.size()));
  // The offset depends on the size of the finished moof, protection boxes included, so a
  // placeholder is patched at the end.
  const size_t data_offset_at = w.size();
  w.U32(0);
  for (const auto& s : samples) {
    w.U32(s.duration);
    w.U32(s.size);
    // Sync samples depend on no others; the rest are marked as dependent and non-sync.
    w.U32(s.sync ? 0x02000000 : 0x01010000);
    if (video) w.U32(static_cast<uint32_t>(s.cts_offset));
  }
  w.End();
  if (p.enabled) {
    // Clear runs above 65535 bytes are split, as the field is 16 bits.
    std::vector<std::vector<Subsample>> entries;
    entries.reserve(samples.size());
    bool any_subsamples = false;
    for (const auto& s : samples) {
      std::vector<Subsample> out;
      for (Subsample sub : s.subsamples) {
        // A run of 70000 clear bytes before 160 protected ones becomes {65535, 0} and {4465, 160}.
        while (sub.clear > 0xffff) {
          out.push_back({0xffff, 0});
          sub.clear -= 0xffff;
        }
        out.push_back(sub);
      }
      if (!out.empty()) any_subsamples = true;
      entries.push_back(std::move(out));
    }
    // The subsample flag covers the whole box: once one sample has a map, each sample must write a
    // count, even zero. Without maps there is nothing to store per sample, as the IV is constant.
    w.BeginFull("senc", 0, any_subsamples ? 2 : 0);
    w.U32(static_cast<uint32_t>(samples.size()));
    // First byte after the sample count, where saio must point.
    const size_t senc_data = w.size();
    for (const auto& e : entries) {
      if (!any_subsamples) break;
      w.U16(static_cast<uint32_t>(e.size()));
      for (const auto& sub : e) {
        w.U16(sub.clear);
        w.U32(sub.protected_bytes);
      }
    }
    w.End();
    w.BeginFull("saiz", 0, 0);
    w.U8(0);
    w.U32(static_cast<uint32_t>(samples.size()));
    // Must equal what senc wrote per sample: a 2-byte count plus 6 bytes per entry, so two entries
    // give 14.
    for (const auto& e : entries) w.U8(any_subsamples ? static_cast<uint32_t>(2 + 6 * e.size()) : 0);
    w.End();
    w.BeginFull("saio", 0, 0);
    w.U32(1);
    w.U32(static_cast<uint32_t>(senc_data - moof_start));
    w.End();
  }
  w.End();  // traf
  w.End();  // moof
  const size_t moof_size = w.size() - moof_start;
  // Sample data starts after moof and the 8-byte mdat header.
  w.Patch32(data_offset_at, static_cast<uint32_t>(moof_size + 8));
  w.U32(static_cast<uint32_t>(8 + payload.size()));
  w.FourCC("mdat");
  w.Bytes(payload);
  return std::move(w.bytes());
}

}  // namespace vostrel::cmaf
