/*
 * Rebuilds RTMP messages from interleaved chunks, and cuts outgoing ones into chunks. Each chunk's
 * header is merged into the state kept for its chunk stream, then its bytes are added to that
 * stream's partial message until the announced length is reached. A finished set-chunk-size or
 * abort message changes the reader before the next chunk is parsed. The first failure is kept and
 * ends reading for good, since chunk boundaries cannot be found again.
 */
#include "live/chunk.h"

namespace vostrel::live::rtmp {

namespace {
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The message stream id is the one little-endian field of a chunk header.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
constexpr uint32_t kExtended = 0xffffff;
}  // namespace

bool ChunkReader::fail(std::string msg) {
  if (err_.empty()) err_ = "rtmp: " + std::move(msg);
  return false;
}

bool ChunkReader::read(void* p, size_t n) {
  if (!in_.ReadFull(static_cast<char*>(p), n)) return fail(in_.Error());
  bytes_ += n;
  return true;
}

// Set chunk size and abort change how the following chunks are read.
bool ChunkReader::control(const Message& m) {
  // Applied when the message is on message stream 0 or on chunk stream 2; one that meets neither
  // is passed on without effect.
  if (m.stream_id != 0 && m.csid != 2) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(m.payload.data());
  if (m.type == kSetChunkSize) {
    if (m.payload.size() < 4) return fail("short set-chunk-size message");
    uint32_t n = Be32(p) & 0x7fffffff;
    if (n == 0) return fail("chunk size 0");
    chunk_size_ = n;
  } else if (m.type == kAbort) {
    if (m.payload.size() < 4) return fail("short abort message");
    auto it = streams_.find(Be32(p));
    // Only the unfinished bytes are dropped: the header fields stay, so a later short header on
    // this stream still has its base.
    if (it != streams_.end() && it->second.open) {
      buffered_ -= it->second.partial.size();
      it->second.partial.clear();
      it->second.partial.shrink_to_fit();
      it->second.open = false;
    }
  }
  return true;
}

bool ChunkReader::Next(Message& out) {
  if (!err_.empty()) return false;
  for (;;) {
    uint8_t b0 = 0;
    if (!read(&b0, 1)) return false;
    uint8_t fmt = b0 >> 6;
    uint32_t csid = b0 & 0x3f;
    // 0 and 1 in the low six bits mark longer ids: bytes 0 and 1 after a marker of 1 give 64 + 0 +
    // 1 * 256 = 320.
    if (csid == 0) {
      uint8_t b = 0;
      if (!read(&b, 1)) return false;
      csid = 64 + b;
    } else if (csid == 1) {
      uint8_t b[2];
      if (!read(b, 2)) return false;
      csid = 64 + b[0] + uint32_t(b[1]) * 256;
    }
    auto it = streams_.find(csid);
    if (it == streams_.end()) {
      // Entries are never erased, so the limit counts every id used so far, idle ones included.
      if (streams_.size() >= limits_.max_chunk_streams) return fail("too many chunk streams");
      it = streams_.emplace(csid, Stream{}).first;
    }
    Stream& s = it->second;
    if (fmt != 0 && !s.seen) return fail("chunk stream " + std::to_string(csid) + " starts without a full header");

    uint8_t h[11];
    static constexpr size_t kHeaderLen[4] = {11, 7, 3, 0};
    if (!read(h, kHeaderLen[fmt])) return false;
    uint32_t ts_field = 0;
    if (fmt <= 2) {
      ts_field = Be24(h);
      s.extended = ts_field == kExtended;
    }
    if (fmt <= 1) {
      uint32_t len = Be24(h + 3);
      // A shorter length here could make the subtraction for the bytes still wanted wrap around.
      if (s.open && len != s.length) return fail("message length changes mid-message");
      s.length = len;
      s.type = h[6];
    }
    if (fmt == 0) s.stream_id = Le32(h + 7);
    // The extension follows the header whenever the stream's last header
    // announced one, form 3 included.
    uint32_t ext = 0;
    if (s.extended) {
      uint8_t e[4];
      if (!read(e, 4)) return false;
      ext = Be32(e);
    }
    if (fmt <= 2 && s.extended) ts_field = ext;

    if (!s.open) {
      // A new message: its timestamp is absolute after form 0, else the
      // previous one plus the delta (form 3 repeats the last delta).
      switch (fmt) {
        case 0:
          // A form-3 message after this one repeats its timestamp as delta.
          s.timestamp = ts_field;
          // Form 0 at 1000 followed by a new form-3 message gives 2000.
          s.delta = ts_field;
          s.seen = true;
          break;
        case 1:
        case 2:
          s.delta = ts_field;
          s.timestamp += s.delta;
          break;
        case 3:
          if (s.extended) s.delta = ext;
          s.timestamp += s.delta;
          break;
      }
      if (s.length > limits_.max_message) return fail("message of " + std::to_string(s.length) + " bytes too large");
      s.open = true;
    }

    // 300 bytes at chunk size 128 arrive as 128, 128 and 44. An empty message wants 0 and
    // completes at once.
    uint32_t want = s.length - uint32_t(s.partial.size());
    uint32_t n = want < chunk_size_ ? want : chunk_size_;
    if (n > 0) {
      // Checked before the resize, so the total over all streams stays within the limit.
      if (buffered_ + n > limits_.max_buffered) return fail("too many unfinished bytes");
      size_t at = s.partial.size();
      s.partial.resize(at + n);
      if (!read(s.partial.data() + at, n)) return false;
      buffered_ += n;
    }
    if (s.partial.size() < s.length) continue;

    out.csid = csid;
    out.type = s.type;
    out.stream_id = s.stream_id;
    out.timestamp = s.timestamp;
    out.payload = std::move(s.partial);
    buffered_ -= out.payload.size();
    s.partial = std::string();
    s.open = false;
    if (out.type == kSetChunkSize || out.type == kAbort) {
      if (!control(out)) return false;
    }
    return true;
  }
}

void Put24(std::string& out, uint32_t v) {
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void Put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
}

void Put32LE(std::string& out, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out.push_back(char(v >> s));
}

void PutBasicHeader(std::string& out, uint8_t fmt, uint32_t csid) {
  if (csid >= 2 && csid <= 63) {
    out.push_back(char(fmt << 6 | csid));
  } else if (csid >= 64 && csid <= 319) {
    out.push_back(char(fmt << 6));
    out.push_back(char(csid - 64));
  } else {
    out.push_back(char(fmt << 6 | 1));
    out.push_back(char((csid - 64) & 0xff));
    out.push_back(char((csid - 64) >> 8));
  }
}

void ChunkWriter::Write(std::string& out, uint32_t csid, uint8_t type, uint32_t stream_id, uint32_t timestamp,
                        std::string_view payload) const {
  // 0xffffff itself must go into the extension, because in the 24-bit field it is the marker for
  // one.
  bool ext = timestamp >= kExtended;
  PutBasicHeader(out, 0, csid);
  Put24(out, ext ? kExtended : timestamp);
  Put24(out, uint32_t(payload.size()));
  out.push_back(char(type));
  Put32LE(out, stream_id);
  if (ext) Put32(out, timestamp);
  size_t pos = 0;
  for (;;) {
    size_t n = payload.size() - pos < chunk_size_ ? payload.size() - pos : chunk_size_;
    out.append(payload.substr(pos, n));
    pos += n;
    // Tested after the append: an empty payload still gets its header, and a full last chunk is
    // not followed by a bare one.
    if (pos >= payload.size()) break;
    PutBasicHeader(out, 3, csid);
    if (ext) Put32(out, timestamp);
  }
}

}  // namespace vostrel::live::rtmp
