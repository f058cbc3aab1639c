/*
 * Writes and reads the FLV tags of live sessions. Writer sends the opening bytes once, then builds
 * each tag in a reused buffer and hands it to the sink whole. The two header parsers decode only a
 * payload's leading bytes and leave the data untouched. AudioProbe goes the other way: it walks
 * tags out of bytes that arrive in arbitrary pieces, keeping the unread tail and its verdict
 * between calls.
 */
#include "live/flv.h"

#include "live/amf0.h"

namespace vostrel::live::flv {

Result<Writer> Writer::Open(Sink sink, bool audio, bool video) {
  Writer w(std::move(sink));
  char flags = char((audio ? 0x04 : 0) | (video ? 0x01 : 0));
  const char header[13] = {'F', 'L', 'V', 0x01, flags, 0, 0, 0, 9, 0, 0, 0, 0};
  VOSTREL_TRY(w.sink_(std::string_view(header, sizeof header)));
  return w;
}

Status Writer::WriteTag(uint8_t type, uint32_t ts, std::string_view data) {
  // The tag header has only 24 bits for the size, so a larger payload would be written with a
  // truncated length.
  if (data.size() > 0xffffff) return Fail("flv: tag data of " + std::to_string(data.size()) + " bytes too large");
  uint32_t n = uint32_t(data.size());
  buf_.clear();
  buf_.reserve(11 + data.size() + 4);
  // The timestamp's low 24 bits come first and its top byte last: 0x01020304 is written 02 03 04
  // 01.
  const char head[11] = {
      char(type), char(n >> 16), char(n >> 8), char(n), char(ts >> 16), char(ts >> 8), char(ts), char(ts >> 24), 0, 0,
      0};
  buf_.append(head, sizeof head);
  buf_.append(data);
  // Counts header and data but not these four bytes themselves: 5 bytes of data give 16.
  uint32_t prev = 11 + n;
  const char tail[4] = {char(prev >> 24), char(prev >> 16), char(prev >> 8), char(prev)};
  buf_.append(tail, sizeof tail);
  return sink_(buf_);
}

Result<AudioHeader> ParseAudioHeader(std::string_view d) {
  if (d.empty()) return Fail("flv: empty audio data");
  AudioHeader h;
  uint8_t b = uint8_t(d[0]);
  h.sound_format = b >> 4;
  h.rate = (b >> 2) & 3;
  h.size = (b >> 1) & 1;
  h.type = b & 1;
  if (h.sound_format == 10) {
    if (d.size() < 2) return Fail("flv: short AAC audio data");
    h.aac_packet_type = uint8_t(d[1]);
  }
  return h;
}

Result<VideoHeader> ParseVideoHeader(std::string_view d) {
  if (d.empty()) return Fail("flv: empty video data");
  VideoHeader h;
  uint8_t b = uint8_t(d[0]);
  h.frame_type = b >> 4;
  h.codec_id = b & 0x0f;
  if (h.codec_id == 7) {
    if (d.size() < 5) return Fail("flv: short AVC video data");
    h.avc_packet_type = uint8_t(d[1]);
    uint32_t ct = uint32_t(uint8_t(d[2])) << 16 | uint32_t(uint8_t(d[3])) << 8 | uint8_t(d[4]);
    // Copies the sign bit into the top byte: FF FF D8 becomes 0xFFFFFFD8, which is -40.
    if (ct & 0x800000) ct |= 0xff000000;  // signed 24 bits
    h.composition_time = int32_t(ct);
  }
  return h;
}

namespace {

// Whether the metadata of a script tag names an audio codec; nothing when
// the tag is no "onMetaData".
std::optional<bool> MetadataAudio(std::string_view data) {
  amf0::Decoder d(data);
  auto name = d.Next();
  if (!name || !name->IsString() || name->text != "onMetaData") return std::nullopt;
  auto arr = d.Next();
  if (!arr || (arr->type != amf0::Type::kEcmaArray && arr->type != amf0::Type::kObject)) return std::nullopt;
  return arr->Get("audiocodecid") != nullptr;
}

// Reads n bytes, big-endian; the caller must have checked that they are there, and n may be at
// most 4.
uint32_t Be(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

}  // namespace

std::optional<bool> AudioProbe::Feed(std::string_view bytes) {
  if (result_) return result_;
  buf_.append(bytes);
  seen_ += bytes.size();
  if (!header_) {
    if (buf_.size() < 13) return std::nullopt;
    if (buf_.compare(0, 3, "FLV") != 0) return result_ = true;  // not FLV: no guess better than the default
    pos_ = 9 + 4;                                               // header, first previous-tag size
    header_ = true;
  }
  while (buf_.size() - pos_ >= 11) {
    uint8_t type = uint8_t(buf_[pos_]) & 0x1f;
    size_t size = Be(buf_, pos_ + 1, 3);
    uint32_t ts = Be(buf_, pos_ + 4, 3) | uint32_t(uint8_t(buf_[pos_ + 7])) << 24;
    // A tag is read only once it is complete with its trailing size; until then pos_ stays at its
    // start for the next call.
    if (buf_.size() - pos_ < 11 + size + 4) break;
    std::string_view data = std::string_view(buf_).substr(pos_ + 11, size);
    pos_ += 11 + size + 4;
    if (type == kTagAudio) return result_ = true;
    if (type == kTagScript) {
      if (auto a = MetadataAudio(data)) return result_ = *a;
    } else if (type == kTagVideo) {
      if (!first_video_) first_video_ = ts;
      else if (ts - *first_video_ >= kVideoAlone) return result_ = false;
    }
  }
  // Tested after the walk, so a complete audio tag in the piece that reaches the limit still
  // counts.
  if (seen_ >= kProbeBytes) return result_ = false;
  // What has been read is not needed again.
  buf_.erase(0, pos_);
  // The partial tag now begins the buffer.
  pos_ = 0;
  return std::nullopt;
}

}  // namespace vostrel::live::flv
