#include "live/flv.h"

namespace vostrel::live::flv {

Result<Writer> Writer::Open(Sink sink, bool audio, bool video) {
  Writer w(std::move(sink));
  char flags = char((audio ? 0x04 : 0) | (video ? 0x01 : 0));
  const char header[13] = {'F', 'L', 'V', 0x01, flags, 0, 0, 0, 9, 0, 0, 0, 0};
  VOSTREL_TRY(w.sink_(std::string_view(header, sizeof header)));
  return w;
}

Status Writer::WriteTag(uint8_t type, uint32_t ts, std::string_view data) {
  if (data.size() > 0xffffff) return Fail("flv: tag data of " + std::to_string(data.size()) + " bytes too large");
  uint32_t n = uint32_t(data.size());
  buf_.clear();
  buf_.reserve(11 + data.size() + 4);
  const char head[11] = {
      char(type), char(n >> 16), char(n >> 8), char(n), char(ts >> 16), char(ts >> 8), char(ts), char(ts >> 24), 0, 0,
      0};
  buf_.append(head, sizeof head);
  buf_.append(data);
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
    if (ct & 0x800000) ct |= 0xff000000;  // signed 24 bits
    h.composition_time = int32_t(ct);
  }
  return h;
}

}  // namespace vostrel::live::flv
