#pragma once
// Our RTMP server for publishers: the plain handshake, the chunk stream
// (chunk.h), acknowledgement, window and peer-bandwidth messages, and the
// AMF0 command flow of a publish (connect, releaseStream, FCPublish,
// createStream, publish, FCUnpublish, deleteStream). What a publisher sends
// goes to a Handler, one per connection, all callbacks on that connection's
// own thread; OnClose comes exactly once, whatever ended the connection.
//
// A connection costs one thread and bounded memory. It must finish the
// handshake within the handshake deadline, publish within the publish
// deadline and, once publishing, deliver bytes within the idle timeout;
// otherwise, and on any protocol fault, it is closed. No session is ever
// started for a connection that did not publish. The listener bounds the
// connections of one peer address (peers.h) below its total, so idle
// sockets from one address never take the places of others, and when its
// places are all taken a connection that has not published makes way for a
// new one (Limits), so idle sockets from many addresses never keep a
// publisher out either.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::live::rtmp {

// An OnPublish error of this kind is answered "NetStream.Publish.BadName"
// (the name is taken) instead of "NetStream.Publish.Failed".
inline constexpr ErrorKind kBadName{"rtmp: publishing name in use"};

struct PublishCommand {
  std::string publishing_name;  // exactly as sent
  std::string publishing_type;  // "live", "record", "append" or empty
};

// The default callbacks accept and do nothing.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status OnConnect(std::string_view app) {
    (void)app;
    return Ok();
  }
  // An error answers "NetStream.Publish.Failed" (kBadName:
  // "NetStream.Publish.BadName") and ends the connection.
  virtual Status OnPublish(uint32_t timestamp, const PublishCommand& cmd) {
    (void)timestamp, (void)cmd;
    return Ok();
  }
  // payload: the bytes after the "@setDataFrame" name.
  virtual Status OnSetDataFrame(uint32_t timestamp, std::string_view payload) {
    (void)timestamp, (void)payload;
    return Ok();
  }
  virtual Status OnAudio(uint32_t timestamp, std::string_view payload) {
    (void)timestamp, (void)payload;
    return Ok();
  }
  virtual Status OnVideo(uint32_t timestamp, std::string_view payload) {
    (void)timestamp, (void)payload;
    return Ok();
  }
  // The publisher ended its publish ("FCUnpublish", "deleteStream" or
  // "closeStream" of the published stream); a connection that closes without
  // it was dropped.
  virtual void OnUnpublish() {}
  virtual void OnClose() {}
};

struct Timeouts {
  std::chrono::milliseconds handshake{5000};  // from accept to the end of the handshake
  std::chrono::milliseconds publish{10000};   // from accept to a publish command
  std::chrono::milliseconds idle{30000};      // longest silence while publishing
  std::chrono::milliseconds write{10000};     // longest blocked send
};

// Runs the protocol on a connected socket until it ends; closes nothing (the
// caller owns fd). Returns why it ended (end of input included).
Status ServeConn(int fd, Handler& h, const Timeouts& t = {});

// Connections a listener takes at once, in all and from one peer address.
// One beyond its address's share is closed at accept, before any byte is
// read. One that finds every place taken takes the place of a connection
// that has not published yet, which is closed: the oldest of those that
// never sent a handshake, else the oldest of the rest. Connections
// publishing or having their publish looked up keep their places; when they
// hold them all, the new one is closed at accept.
struct Limits {
  size_t max_conns = 256;
  size_t per_address = 16;
};

// The TCP listener: one thread per connection, within its Limits.
class Server {
 public:
  using Hook = std::function<std::unique_ptr<Handler>()>;
  explicit Server(Hook hook, Timeouts t = {}, Limits l = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at addr ("host:port", ":port" for every address) and serves
  // until Close; "live: listen %s: %w" when the listener cannot open.
  Status Serve(std::string_view addr);
  // Listens without serving yet: for tests that need the port first.
  Status Listen(std::string_view addr);
  Status ServeListening();
  int Port() const;
  // Stops accepting; Serve returns. Connections keep running.
  void Close();
  // Ends every connection still open and waits up to limit for their threads.
  void Drain(std::chrono::milliseconds limit);
  size_t Active() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Socket listening helper shared with the tests: a bound, listening TCP
// socket for "host:port" (empty host: every address).
Result<int> ListenTCP(std::string_view addr);

}  // namespace vostrel::live::rtmp
