#pragma once
// The two ingest servers of the live program. RTMP feeds reach the session
// re-muxed as an FLV byte stream (each audio and video tag's data is the
// message payload byte for byte); SRT feeds reach it as the MPEG-TS bytes
// received. Both start and stop sessions through the Supervisor only.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "live/flv.h"
#include "live/rtmp.h"
#include "live/supervisor.h"
#include "logging/logging.h"

namespace vostrel::live {

// One publisher connection's callbacks (all from the connection's thread).
class RTMPHandler : public rtmp::Handler {
 public:
  RTMPHandler(Sessions* sup, std::optional<logging::Logger> logger) : sup_(sup), logger_(std::move(logger)) {}
  Status OnPublish(uint32_t timestamp, const rtmp::PublishCommand& cmd) override;
  Status OnSetDataFrame(uint32_t timestamp, std::string_view payload) override;
  Status OnAudio(uint32_t timestamp, std::string_view payload) override;
  Status OnVideo(uint32_t timestamp, std::string_view payload) override;
  void OnUnpublish() override { unpublished_ = true; }
  // A clean end stops the session; any other drops it (it may resume).
  void OnClose() override;

 private:
  Status tag(uint8_t type, uint32_t ts, std::string_view data);
  Sessions* sup_;
  std::optional<logging::Logger> logger_;
  Publisher session_;
  std::optional<flv::Writer> enc_;
  bool started_ = false;
  bool unpublished_ = false;
};

// The metadata of "@setDataFrame" encoded again as AMF0: pairs of a name and
// an ECMA array, in order; nothing when the payload is not made of those.
std::optional<std::string> ReencodeDataFrame(std::string_view payload);

class Server {
 public:
  Server(Sessions* sup, std::optional<logging::Logger> logger, rtmp::Timeouts t = {}, rtmp::Limits l = {});
  // "live: listen %s: %w" when the listener cannot open.
  Status Serve(std::string_view addr);
  Status Listen(std::string_view addr) {
    addr_ = addr;
    return rtmp_.Listen(addr);
  }
  Status ServeListening();
  int Port() const { return rtmp_.Port(); }
  void Close() { rtmp_.Close(); }
  void Drain(std::chrono::milliseconds limit) { rtmp_.Drain(limit); }
  size_t Active() const { return rtmp_.Active(); }

 private:
  std::optional<logging::Logger> logger_;
  std::string addr_;
  rtmp::Server rtmp_;
};

// The stream key in an SRT stream id: the "r" or "resource" element of the
// access-control form ("#!::r=KEY,m=publish"), the text after "publish:", or
// the whole id; trimmed.
std::string StreamKeyFromStreamID(std::string_view id);

// Whether the first programme of an MPEG-TS stream carries audio, from its
// PAT and PMT; nothing while they have not both come.
std::optional<bool> TSCarriesAudio(std::string_view ts);

// The SRT rejection reason of a refused publisher.
inline constexpr int kSRTRejectReason = 1002;
// Callers of one peer address (peers.h) the SRT listener takes at once,
// waiting for their accept or accepted.
inline constexpr size_t kSRTPerAddress = 16;
// Silence before the end of an SRT connection that makes it a drop (the
// session waits for its publisher) rather than the caller's close; libsrt's
// peer-idle timeout, which ends a lost connection, is 5 s.
inline constexpr std::chrono::seconds kSRTLostAfter{2};

class SRTServer {
 public:
  SRTServer(Supervisor* sup, std::optional<logging::Logger> logger);
  ~SRTServer();
  // "live: srt listen %s: %w" when the listener cannot open; otherwise
  // serves until an accept fails and returns its error. Ended by Close
  // (before Listen or during an accept) it returns Ok.
  Status Serve(std::string_view addr);
  Status Listen(std::string_view addr);
  Status ServeListening();
  int Port() const;
  void Close();
  // Waits up to limit for the connections' threads to end.
  void Drain(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel::live
