/*
 * Demuxes MP4 with libavformat and hands out the samples of one stream as plain structs. OpenFile
 * and OpenMemory differ in where the bytes come from; both force the mov demuxer, wrap the context
 * in a Reader and run Init, which picks the stream, checks it and fills the TrackInfo. Next can be
 * called only after Init has succeeded, because Init allocates the packet that Next reuses.
 * Failures come back as null or false with a text in err.
 */
#include "cmaf/reader.h"

#include <cstring>

#include "cmaf/bits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vostrel::cmaf {

namespace {

// av_strerror writes a generic text for codes it does not know, so the result is usable either
// way.
std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// A borrowed view with a read position: the caller's bytes must outlive the Reader. pos never
// exceeds size.
struct MemoryInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// The end is reported as AVERROR_EOF, not as 0 bytes. A short read is normal: with 100000 bytes,
// pos 98304 and n 32768, it returns 1696.
int MemRead(void* opaque, uint8_t* buf, int n) {
  auto* m = static_cast<MemoryInput*>(opaque);
  if (m->pos >= m->size) return AVERROR_EOF;
  size_t k = m->size - m->pos;
  if (k > static_cast<size_t>(n)) k = static_cast<size_t>(n);
  std::memcpy(buf, m->data + m->pos, k);
  m->pos += k;
  return static_cast<int>(k);
}

int64_t MemSeek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<MemoryInput*>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with whence; left in, it would defeat the
  // comparisons below.
  whence &= ~AVSEEK_FORCE;
  // A size query, which must not move the position.
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(m->size);
  int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(m->pos)
                 : whence == SEEK_END ? static_cast<int64_t>(m->size)
                                      : 0;
  int64_t target = base + offset;
  // Seeking exactly to the end is allowed; the next read then reports the end of the data.
  if (target < 0 || target > static_cast<int64_t>(m->size)) return AVERROR(EINVAL);
  m->pos = static_cast<size_t>(target);
  return target;
}

}  // namespace

// Owns the libav objects. The I/O context keeps a pointer to mem, so an Impl must not move in
// memory; it lives on the heap and only its unique_ptr is passed on.
struct Reader::Impl {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  MemoryInput mem;
  AVPacket* pkt = nullptr;
  int stream = -1;
  int64_t num = 1;  // time base numerator, folded into the timestamps

  // Also runs after a failed open, when some pointers are still null. The format context goes
  // first, since it refers to the I/O context. With custom I/O, closing it leaves io to be freed
  // here, and the buffer is taken from io because libavformat may have replaced the one first
  // allocated.
  ~Impl() {
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::OpenFile(const std::string& path, StreamKind kind, std::string* err) {
  auto impl = std::make_unique<Impl>();
  // Naming the demuxer turns off format probing, so other containers fail to open.
  const AVInputFormat* mov = av_find_input_format("mov");
  int rc = avformat_open_input(&impl->fmt, path.c_str(), mov, nullptr);
  if (rc < 0) {
    *err = "open " + path + ": " + AvError(rc);
    return nullptr;
  }
  std::unique_ptr<Reader> r(new Reader(std::move(impl)));
  if (!r->Init(kind, err)) {
    *err = path + ": " + *err;
    return nullptr;
  }
  return r;
}

std::unique_ptr<Reader> Reader::OpenMemory(const uint8_t* data, size_t size, StreamKind kind, std::string* err) {
  auto impl = std::make_unique<Impl>();
  impl->mem = {data, size, 0};
  const int buf_size = 32768;
  auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
  impl->io = avio_alloc_context(buf, buf_size, 0, &impl->mem, MemRead, nullptr, MemSeek);
  if (!impl->io) {
    // Without an I/O context nothing else owns the buffer yet.
    av_free(buf);
    *err = "out of memory";
    return nullptr;
  }
  impl->fmt = avformat_alloc_context();
  impl->fmt->pb = impl->io;
  impl->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* mov = av_find_input_format("mov");
  // On failure this frees the format context and nulls the pointer, so the Impl destructor does
  // not free it again; the I/O context is still released there.
  int rc = avformat_open_input(&impl->fmt, nullptr, mov, nullptr);
  if (rc < 0) {
    *err = "open input: " + AvError(rc);
    return nullptr;
  }
  std::unique_ptr<Reader> r(new Reader(std::move(impl)));
  if (!r->Init(kind, err)) return nullptr;
  return r;
}

// Works from what opening the input filled in; no packets are read to probe the streams.
bool Reader::Init(StreamKind kind, std::string* err) {
  AVFormatContext* fmt = impl_->fmt;
  const AVMediaType want = kind == StreamKind::kVideo ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    // The first match wins. Cover art shows up as a video stream with the attached-picture flag
    // and must not be taken for the video. The rest are discarded so that the demuxer need not
    // deliver their packets.
    if (impl_->stream < 0 && st->codecpar->codec_type == want && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      impl_->stream = static_cast<int>(i);
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (impl_->stream < 0) {
    *err = kind == StreamKind::kVideo ? "no video stream" : "no audio stream";
    return false;
  }
  AVStream* st = fmt->streams[impl_->stream];
  const AVCodecParameters* cp = st->codecpar;
  info_.kind = kind;
  if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0)) {
    std::string l = lang->value;
    bool ok = l.size() == 3;
    // Three lowercase letters are required; anything else leaves the default "und".
    for (char c : l) ok = ok && c >= 'a' && c <= 'z';
    if (ok) info_.language = l;
  }
  if (st->time_base.num <= 0 || st->time_base.den <= 0 || st->time_base.num > 1000000) {
    *err = "bad stream time base";
    return false;
  }
  // The timescale holds only the denominator, so Next multiplies by the numerator. With a time
  // base of 1001/30000, a dts of 2 becomes 2002 at timescale 30000.
  impl_->num = st->time_base.num;
  info_.timescale = static_cast<uint32_t>(st->time_base.den);
  if (cp->extradata && cp->extradata_size > 0) {
    info_.extradata.assign(cp->extradata, cp->extradata + cp->extradata_size);
  }
  if (kind == StreamKind::kVideo) {
    if (cp->codec_id == AV_CODEC_ID_H264) {
      info_.codec = Codec::kH264;
    } else if (cp->codec_id == AV_CODEC_ID_AV1) {
      info_.codec = Codec::kAV1;
    } else {
      *err = std::string("unsupported video codec ") + avcodec_get_name(cp->codec_id);
      return false;
    }
    if (cp->width <= 0 || cp->height <= 0 || cp->width > 16384 || cp->height > 16384) {
      *err = "bad video size";
      return false;
    }
    info_.width = static_cast<uint32_t>(cp->width);
    info_.height = static_cast<uint32_t>(cp->height);
    // The average rate is preferred and r_frame_rate is the fallback. With neither, frame_rate
    // stays 0.
    AVRational fr = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (fr.num > 0 && fr.den > 0) info_.frame_rate = av_q2d(fr);
  } else {
    if (cp->codec_id != AV_CODEC_ID_AAC) {
      *err = std::string("unsupported audio codec ") + avcodec_get_name(cp->codec_id);
      return false;
    }
    info_.codec = Codec::kAAC;
    uint32_t aot = 0, rate = 0, ch = 0;
    // Runs before the check for empty extradata, so AAC without a configuration fails here with
    // the parser's own message. The parsed rate and channels serve only where the container gives
    // none.
    if (!ParseAudioSpecificConfig(info_.extradata.data(), info_.extradata.size(), &aot, &rate, &ch, err)) return false;
    info_.sample_rate = cp->sample_rate > 0 ? static_cast<uint32_t>(cp->sample_rate) : rate;
    info_.channels = cp->ch_layout.nb_channels > 0 ? static_cast<uint32_t>(cp->ch_layout.nb_channels) : ch;
  }
  if (info_.extradata.empty()) {
    *err = "stream has no codec configuration";
    return false;
  }
  impl_->pkt = av_packet_alloc();
  if (!impl_->pkt) {
    *err = "out of memory";
    return false;
  }
  return true;
}

// Each packet is unreferenced on every path after a successful read, because av_read_frame hands
// over a reference that would otherwise leak.
bool Reader::Next(Sample* out, std::string* err) {
  // Callers tell the end of the stream from a failure by whether err is empty, so an old text must
  // not remain.
  err->clear();
  for (;;) {
    int rc = av_read_frame(impl_->fmt, impl_->pkt);
    if (rc == AVERROR_EOF) return false;
    if (rc < 0) {
      *err = "read: " + AvError(rc);
      return false;
    }
    AVPacket* p = impl_->pkt;
    if (p->stream_index != impl_->stream || p->size <= 0) {
      av_packet_unref(p);
      continue;
    }
    // Copied, since the packet's buffer may be gone after the unref.
    out->data.assign(p->data, p->data + p->size);
    // Either timestamp stands in for a missing other one. dts is still unset after this only when
    // both are missing.
    int64_t dts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : dts;
    if (dts == AV_NOPTS_VALUE) {
      av_packet_unref(p);
      *err = "sample without timestamps";
      return false;
    }
    const int64_t limit = int64_t{1} << 52;
    if (dts > limit || dts < -limit || pts > limit || pts < -limit || p->duration < 0 || p->duration > limit) {
      av_packet_unref(p);
      *err = "sample timestamps out of range";
      return false;
    }
    out->dts = dts * impl_->num;
    out->pts = pts * impl_->num;
    out->duration = p->duration * impl_->num;
    out->sync = (p->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(p);
    return true;
  }
}

// Reads the leading fields and writes the outputs only on success. The bytes 0x12 0x10 split into
// 00010, 0100 and 0010: object type 2, rate index 4 for 44100 Hz, and 2 channels.
bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, uint32_t* object_type, uint32_t* sample_rate,
                              uint32_t* channels, std::string* err) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (size < 2) {
    *err = "aac: missing AudioSpecificConfig";
    return false;
  }
  BitReader br(data, size);
  uint32_t aot = br.Bits(5);
  // 31 is an escape: six more bits follow, and the type is 32 plus their value.
  if (aot == 31) aot = 32 + br.Bits(6);
  uint32_t idx = br.Bits(4);
  // Index 15 means the rate itself follows in 24 bits. Indexes 13 and 14 have no table entry and
  // become 0, which is rejected below.
  uint32_t rate = idx == 15 ? br.Bits(24) : (idx < 13 ? kRates[idx] : 0);
  uint32_t ch = br.Bits(4);
  // One overrun check after the last read covers all the fields, as nothing has been handed out
  // yet.
  if (br.Overrun() || aot == 0 || rate == 0) {
    *err = "aac: bad AudioSpecificConfig";
    return false;
  }
  *object_type = aot;
  *sample_rate = rate;
  *channels = ch;
  return true;
}

}  // namespace vostrel::cmaf
