#include "live/ingest.h"

#include <arpa/inet.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <syslog.h>

#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "base/strings.h"
#include "live/amf0.h"
#include "live/peers.h"

namespace vostrel::live {

Status RTMPHandler::OnPublish(uint32_t, const rtmp::PublishCommand& cmd) {
  auto pub = sup_->Publish(Context::Background(), cmd.publishing_name);
  if (!pub) {
    if (logger_) logger_->Warn("rtmp publish rejected", {{"err", pub.error()}});
    Error e = pub.error();
    if (e.is(kStreamKeyInUse)) e.set_kind(&rtmp::kBadName);
    return std::unexpected(std::move(e));
  }
  Sessions* sup = sup_;
  Publisher sid = *pub;
  auto enc = flv::Writer::Open(
      [sup, sid](std::string_view b) -> Status {
        VOSTREL_TRY(sup->Write(sid, b));
        return Ok();
      },
      true, true);
  if (!enc) {
    sup_->Stop(sid);
    return std::unexpected(enc.error());
  }
  session_ = sid;
  enc_.emplace(std::move(*enc));
  started_ = true;
  return Ok();
}

std::optional<std::string> ReencodeDataFrame(std::string_view payload) {
  amf0::Decoder d(payload);
  std::string out;
  if (d.Done()) return std::nullopt;
  while (!d.Done()) {
    auto name = d.Next();
    if (!name || !name->IsString()) return std::nullopt;
    auto arr = d.Next();
    if (!arr || arr->type != amf0::Type::kEcmaArray) return std::nullopt;
    amf0::Encode(out, *name);
    amf0::Encode(out, *arr);
  }
  return out;
}

Status RTMPHandler::tag(uint8_t type, uint32_t ts, std::string_view data) { return enc_->WriteTag(type, ts, data); }

Status RTMPHandler::OnSetDataFrame(uint32_t ts, std::string_view payload) {
  if (!started_) return Ok();
  auto meta = ReencodeDataFrame(payload);
  if (!meta) return Ok();  // not metadata we understand: dropped, media goes on
  return tag(flv::kTagScript, ts, *meta);
}

Status RTMPHandler::OnAudio(uint32_t ts, std::string_view payload) {
  if (!started_) return Ok();
  VOSTREL_TRY(flv::ParseAudioHeader(payload));
  return tag(flv::kTagAudio, ts, payload);
}

Status RTMPHandler::OnVideo(uint32_t ts, std::string_view payload) {
  if (!started_) return Ok();
  VOSTREL_TRY(flv::ParseVideoHeader(payload));
  return tag(flv::kTagVideo, ts, payload);
}

void RTMPHandler::OnClose() {
  if (!started_) return;
  started_ = false;
  enc_.reset();
  if (unpublished_) sup_->Stop(session_);
  else sup_->Drop(session_);
}

Server::Server(Sessions* sup, std::optional<logging::Logger> logger, rtmp::Timeouts t, rtmp::Limits l)
    : logger_(logger), rtmp_([sup, logger] { return std::make_unique<RTMPHandler>(sup, logger); }, t, l) {}

Status Server::Serve(std::string_view addr) {
  addr_ = addr;
  VOSTREL_TRY(rtmp_.Listen(addr));
  return ServeListening();
}

Status Server::ServeListening() {
  if (logger_) logger_->Info("rtmp ingest listening", {{"addr", addr_.empty() ? ":" + std::to_string(Port()) : addr_}});
  return rtmp_.ServeListening();
}

std::string StreamKeyFromStreamID(std::string_view raw) {
  auto id = TrimSpace(raw);
  if (id.substr(0, 4) == "#!::") {
    std::string_view rest = id.substr(4);
    for (;;) {
      auto comma = rest.find(',');
      auto el = rest.substr(0, comma);
      if (auto eq = el.find('='); eq != std::string_view::npos) {
        auto name = el.substr(0, eq);
        if (name == "r" || name == "resource") return std::string(TrimSpace(el.substr(eq + 1)));
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return {};
  }
  if (auto colon = id.find(':'); colon != std::string_view::npos && id.substr(0, colon) == "publish")
    return std::string(TrimSpace(id.substr(colon + 1)));
  return std::string(id);
}

namespace {

// A PSI section of the packet's payload, when the packet starts one.
std::string_view SectionOf(std::string_view pkt) {
  auto b = [&](size_t i) { return uint8_t(pkt[i]); };
  if (!(b(1) & 0x40)) return {};
  size_t off = 4;
  if (b(3) & 0x20) off += 1 + b(4);
  if (!(b(3) & 0x10) || off >= pkt.size()) return {};
  off += 1 + b(off);  // pointer field
  if (off + 3 > pkt.size()) return {};
  size_t len = size_t(b(off + 1) & 0x0f) << 8 | b(off + 2);
  if (off + 3 + len > pkt.size()) return {};  // spans packets: not read here
  return pkt.substr(off, 3 + len);
}

bool IsAudio(uint8_t type, std::string_view descriptors) {
  switch (type) {
    case 0x03:
    case 0x04:
    case 0x0f:
    case 0x11:
    case 0x81:
    case 0x87:
      return true;
    case 0x06:  // private data: audio when a descriptor says so (AC-3, E-AC-3, DTS, Opus)
      for (size_t i = 0; i + 2 <= descriptors.size(); i += 2 + uint8_t(descriptors[i + 1])) {
        uint8_t tag = uint8_t(descriptors[i]);
        if (tag == 0x6a || tag == 0x7a || tag == 0x7b) return true;
        if (tag == 0x05 && descriptors.substr(i + 2, 4) == "Opus") return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::optional<bool> TSCarriesAudio(std::string_view ts) {
  size_t start = ts.find('\x47');
  int pmt = -1;
  for (size_t at = start; at != std::string_view::npos && at + 188 <= ts.size(); at += 188) {
    std::string_view pkt = ts.substr(at, 188);
    if (pkt[0] != '\x47') return std::nullopt;  // lost sync: not a stream we read
    int pid = (uint8_t(pkt[1]) & 0x1f) << 8 | uint8_t(pkt[2]);
    auto sec = SectionOf(pkt);
    if (sec.size() < 12) continue;
    auto b = [&](size_t i) { return uint8_t(sec[i]); };
    size_t end = sec.size() - 4;  // before the CRC
    if (pid == 0 && b(0) == 0x00 && pmt < 0) {
      for (size_t i = 8; i + 4 <= end; i += 4) {
        int program = b(i) << 8 | b(i + 1);
        if (program != 0) {
          pmt = (b(i + 2) & 0x1f) << 8 | b(i + 3);
          break;
        }
      }
    } else if (pid == pmt && b(0) == 0x02) {
      size_t i = 12 + (size_t(b(10) & 0x0f) << 8 | b(11));
      while (i + 5 <= end) {
        size_t info = size_t(b(i + 3) & 0x0f) << 8 | b(i + 4);
        if (i + 5 + info > end) break;
        if (IsAudio(b(i), sec.substr(i + 5, info))) return true;
        i += 5 + info;
      }
      return false;
    }
  }
  return std::nullopt;
}

// The listener's handshake hook authenticates the caller before its
// handshake is answered (a refusal rejects it with the reason); the accepted
// connection then starts its session on a thread of its own. The hook runs
// on the library's receiving thread, which every connection of the port
// shares, so it only looks the key up: ffmpeg starts after the accept.
// Callers are counted per peer address from the hook on, so one address
// cannot hold every place nor keep the hook busy with look-ups.
struct SRTServer::Impl {
  Supervisor* sup;
  std::optional<logging::Logger> logger;
  std::atomic<SRTSOCKET> ln{SRT_INVALID_SOCK};
  std::mutex mu;  // guards pending, conns, buckets, per_peer and closed
  // Set by Close(): a listener made after it is closed at once, so a Close
  // that comes before Listen cannot leave an accept waiting for ever.
  bool closed = false;
  std::condition_variable cv;
  // Callers authenticated by the hook and not yet accepted; an entry whose
  // handshake never completed is dropped after a minute.
  struct Pending {
    AuthResult auth;
    std::chrono::steady_clock::time_point at;
    std::string bucket;
  };
  std::unordered_map<SRTSOCKET, Pending> pending;
  std::set<SRTSOCKET> conns;
  std::unordered_map<SRTSOCKET, std::string> buckets;  // of the accepted callers
  PeerCount per_peer{kSRTPerAddress};
  std::string addr;

  bool IsClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  static int hook(void* opaque, SRTSOCKET ns, int, const sockaddr* peer, const char* streamid) {
    auto* self = static_cast<Impl*>(opaque);
    auto reject = [&](std::string_view why) {
      if (self->logger) self->logger->Warn("srt publish rejected", {{"err", std::string(why)}});
      srt_setrejectreason(ns, kSRTRejectReason);
      return -1;
    };
    std::string bucket = peer ? PeerBucket(peer) : std::string();
    {
      std::lock_guard lk(self->mu);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(self->pending, [&](const auto& kv) {
        if (now - kv.second.at <= std::chrono::minutes(1)) return false;
        self->per_peer.Remove(kv.second.bucket);
        return true;
      });
      if (!self->per_peer.Add(bucket)) return reject("live: too many connections from one address");
    }
    std::string key = StreamKeyFromStreamID(streamid ? streamid : "");
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
    auto auth = self->sup->Auth().Authenticate(ctx, key);
    cancel();
    // A key whose session runs takes it over: no new place is needed.
    const char* refused = !auth                               ? "live: stream key rejected"
                          : self->sup->KeyInUse(auth->key_id) ? kStreamKeyInUse.name
                          : !self->sup->KeyHasSession(auth->key_id) &&
                                  self->sup->TenantSessionCount(auth->tenant_id) >= size_t(kMaxSessionsPerTenant)
                              ? "live: concurrent stream limit reached"
                              : nullptr;
    std::lock_guard lk(self->mu);
    if (refused) {
      self->per_peer.Remove(bucket);
      return reject(refused);
    }
    self->pending[ns] = Pending{*auth, std::chrono::steady_clock::now(), std::move(bucket)};
    return 0;
  }

  void handle(SRTSOCKET s) {
    std::optional<AuthResult> auth;
    {
      std::lock_guard lk(mu);
      if (auto it = pending.find(s); it != pending.end()) {
        auth = it->second.auth;
        buckets[s] = std::move(it->second.bucket);
        pending.erase(it);
      }
    }
    // Live mode hands over whole messages: the buffer takes the largest.
    char buf[1456];
    // The stream's programme first, from its first packets: a publisher
    // without audio gets variants without it (a map of absent audio ends
    // ffmpeg at once). A stream that never says goes on as audio and video.
    std::string head;
    std::optional<bool> audio;
    auto last = std::chrono::steady_clock::now();  // the newest packet
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (auth && !audio && head.size() < 256 * 1024 && std::chrono::steady_clock::now() < until) {
      int n = srt_recv(s, buf, sizeof buf);
      if (n <= 0) {
        auth.reset();  // gone before it said anything: no session
        break;
      }
      head.append(buf, size_t(n));
      audio = TSCarriesAudio(head);
    }
    if (auth) {
      auto id = sup->StartAuthenticated(Context::Background(), *auth, "mpegts", audio.value_or(true));
      if (!id) {
        if (logger) logger->Warn("srt publish rejected", {{"err", id.error()}});
      } else if (sup->Write(*id, head)) {
        for (;;) {
          int n = srt_recv(s, buf, sizeof buf);
          if (n > 0) last = std::chrono::steady_clock::now();
          if (n <= 0) {
            if (n < 0 && srt_getlasterror(nullptr) != SRT_ECONNLOST && logger)
              logger->Debug("srt read ended", {{"err", std::string(srt_getlasterror_str())}});
            break;
          }
          if (!sup->Write(*id, std::string_view(buf, size_t(n)))) break;
        }
      }
      // SRT has no end of publish of its own: a caller that closes sends its
      // shutdown right after its last packet, while a lost one shows only
      // by the peer-idle timeout, seconds of silence later.
      if (id) {
        srt_close(s);
        s = SRT_INVALID_SOCK;
        if (std::chrono::steady_clock::now() - last >= kSRTLostAfter) sup->Drop(*id);
        else sup->Stop(*id);
      }
    }
    if (s != SRT_INVALID_SOCK) srt_close(s);
  }
};

SRTServer::SRTServer(Supervisor* sup, std::optional<logging::Logger> logger) : impl_(std::make_shared<Impl>()) {
  srt_startup();
  // libsrt prints its own lines (an accept ended by Close() among them) in
  // a format of its own; the failures that matter come back to us and are
  // logged here.
  srt_setloglevel(LOG_CRIT);
  impl_->sup = sup;
  impl_->logger = std::move(logger);
}

SRTServer::~SRTServer() {
  Close();
  Drain(std::chrono::seconds(10));
  // Pairs the constructor's srt_startup: the last one stops libsrt's own
  // threads, which otherwise race its exit-time cleanup.
  srt_cleanup();
}

Status SRTServer::Listen(std::string_view addr) {
  impl_->addr = addr;
  auto fail = [&](std::string why) { return Fail("live: srt listen " + std::string(addr) + ": " + why); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (host.empty()) sa.sin_addr.s_addr = INADDR_ANY;
  else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return fail("bad address");
  SRTSOCKET ln = srt_create_socket();
  if (ln == SRT_INVALID_SOCK) return fail(srt_getlasterror_str());
  if (srt_bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(ln, 64) != 0 ||
      srt_listen_callback(ln, &Impl::hook, impl_.get()) != 0) {
    std::string why = srt_getlasterror_str();
    srt_close(ln);
    return fail(why);
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) {
    srt_close(ln);
    return fail("server closed");
  }
  impl_->ln = ln;
  return Ok();
}

int SRTServer::Port() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (srt_getsockname(impl_->ln, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

Status SRTServer::Serve(std::string_view addr) {
  if (auto r = Listen(addr); !r) return impl_->IsClosed() ? Ok() : r;
  return ServeListening();
}

Status SRTServer::ServeListening() {
  auto impl = impl_;
  if (impl->logger) impl->logger->Info("srt ingest listening", {{"addr", impl->addr}});
  for (;;) {
    sockaddr_storage peer{};
    int len = sizeof peer;
    SRTSOCKET s = srt_accept(impl->ln, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == SRT_INVALID_SOCK) {
      if (impl->IsClosed()) return Ok();
      return Fail(std::string("live: srt accept: ") + srt_getlasterror_str());
    }
    {
      std::lock_guard lk(impl->mu);
      impl->conns.insert(s);
    }
    std::thread([impl, s] {
      impl->handle(s);
      std::lock_guard lk(impl->mu);
      if (auto b = impl->buckets.find(s); b != impl->buckets.end()) {
        impl->per_peer.Remove(b->second);
        impl->buckets.erase(b);
      }
      impl->conns.erase(s);
      impl->cv.notify_all();
    }).detach();
  }
}

void SRTServer::Close() {
  SRTSOCKET ln;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    ln = impl_->ln.exchange(SRT_INVALID_SOCK);
  }
  if (ln != SRT_INVALID_SOCK) srt_close(ln);
}

void SRTServer::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  for (SRTSOCKET s : impl_->conns) srt_close(s);
  impl_->cv.wait_for(lk, limit, [&] { return impl_->conns.empty(); });
}

}  // namespace vostrel::live
