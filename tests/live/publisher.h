#pragma once
// A small RTMP publisher for tests: the client handshake, the command flow
// and media messages cut into chunks the way real clients do (form 0 for a
// new chunk stream, 1 when the length or type changes, 2 when only the
// timestamp delta does, 3 when nothing does; extended timestamps), with a
// chunk size it may change midway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "live/amf0.h"
#include "live/chunk.h"

namespace vostrel::live::testing {

// Client-side chunking with header compression.
class ChunkEncoder {
 public:
  void SetChunkSize(uint32_t n) { chunk_ = n; }
  std::string Encode(uint32_t csid, uint8_t type, uint32_t msid, uint32_t ts, std::string_view payload) {
    using namespace rtmp;
    std::string out;
    auto& p = prev_[csid];
    uint8_t fmt = 0;
    uint32_t field = ts;
    if (p.used && p.msid == msid && ts >= p.ts) {
      uint32_t delta = ts - p.ts;
      field = delta;
      if (p.type == type && p.len == payload.size()) fmt = delta == p.field ? 3 : 2;
      else fmt = 1;
    }
    bool ext = field >= 0xffffff;
    PutBasicHeader(out, fmt, csid);
    if (fmt <= 2) Put24(out, ext ? 0xffffff : field);
    if (fmt <= 1) {
      Put24(out, uint32_t(payload.size()));
      out.push_back(char(type));
    }
    if (fmt == 0) Put32LE(out, msid);
    if (ext) Put32(out, field);
    size_t pos = 0;
    for (;;) {
      size_t n = std::min<size_t>(chunk_, payload.size() - pos);
      out.append(payload.substr(pos, n));
      pos += n;
      if (pos >= payload.size()) break;
      PutBasicHeader(out, 3, csid);
      if (ext) Put32(out, field);
    }
    p = {true, msid, type, uint32_t(payload.size()), ts, field};
    return out;
  }

 private:
  struct Prev {
    bool used = false;
    uint32_t msid = 0;
    uint8_t type = 0;
    uint32_t len = 0;
    uint32_t ts = 0;
    uint32_t field = 0;
  };
  uint32_t chunk_ = 128;
  std::map<uint32_t, Prev> prev_;
};

inline std::string Cmd(const std::vector<amf0::Value>& vs) { return amf0::EncodeAll(vs); }

// The bytes a publisher sends up to and including its publish command.
inline std::string PublishPreamble(ChunkEncoder& enc, const std::string& key, uint32_t chunk_size = 4096) {
  using amf0::Value;
  std::string out;
  out.push_back(3);
  out.append(1536, '\x01');  // C1
  out.append(1536, '\x02');  // C2 (the server does not check it)
  std::string sz;
  rtmp::Put32(sz, chunk_size);
  out += enc.Encode(2, rtmp::kSetChunkSize, 0, 0, sz);
  enc.SetChunkSize(chunk_size);
  out += enc.Encode(3, rtmp::kCommandAMF0, 0, 0,
                    Cmd({Value::Str("connect"), Value::Num(1),
                         Value::Obj({{"app", Value::Str("live")}, {"type", Value::Str("nonprivate")}})}));
  out += enc.Encode(3, rtmp::kCommandAMF0, 0, 0,
                    Cmd({Value::Str("releaseStream"), Value::Num(2), Value::Nil(), Value::Str(key)}));
  out += enc.Encode(3, rtmp::kCommandAMF0, 0, 0,
                    Cmd({Value::Str("FCPublish"), Value::Num(3), Value::Nil(), Value::Str(key)}));
  out += enc.Encode(3, rtmp::kCommandAMF0, 0, 0, Cmd({Value::Str("createStream"), Value::Num(4), Value::Nil()}));
  out += enc.Encode(8, rtmp::kCommandAMF0, 1, 0,
                    Cmd({Value::Str("publish"), Value::Num(5), Value::Nil(), Value::Str(key), Value::Str("live")}));
  return out;
}

// One FLV tag of a file: type, timestamp and data.
struct Tag {
  uint8_t type = 0;
  uint32_t ts = 0;
  std::string data;
};

// The tags of an FLV file; false when it is not one.
inline bool ParseFLV(std::string_view f, std::vector<Tag>& out) {
  if (f.size() < 13 || f.substr(0, 3) != "FLV") return false;
  size_t pos = 13;
  while (pos + 11 <= f.size()) {
    auto u = [&](size_t i) { return uint32_t(uint8_t(f[pos + i])); };
    uint32_t len = u(1) << 16 | u(2) << 8 | u(3);
    uint32_t ts = u(7) << 24 | u(4) << 16 | u(5) << 8 | u(6);
    if (pos + 11 + len + 4 > f.size()) return false;
    out.push_back({uint8_t(f[pos]), ts, std::string(f.substr(pos + 11, len))});
    pos += 11 + len + 4;
  }
  return pos == f.size();
}

// The RTMP messages of a tag: audio and video as they are, script data
// behind the "@setDataFrame" name.
inline std::string TagMessage(ChunkEncoder& enc, const Tag& t) {
  if (t.type == 18) {
    std::string p = amf0::Encode(amf0::Value::Str("@setDataFrame")) + t.data;
    return enc.Encode(4, rtmp::kDataAMF0, 1, t.ts, p);
  }
  return enc.Encode(t.type == 8 ? 4 : 6, t.type, 1, t.ts, t.data);
}

// A connection to the loopback port, from the local address from when given
// (any 127.x.y.z is a local address of its own).
inline int Dial(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in l{};
    l.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &l.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the answer holds needle, the server closes or ms pass; what came.
inline std::string ReadUntil(int fd, std::string_view needle, int ms = 10000) {
  std::string out;
  char buf[8192];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Everything the server sends until it closes (or ms pass without a byte).
inline std::string ReadUntilClosed(int fd, int ms = 5000) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace vostrel::live::testing
