#pragma once
// The answer side of a request, handlers and middleware composition.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "http/request.h"

namespace vostrel::http {

// "http: connection closed" and friends: the client is gone or the answer's
// time bound passed; nothing more can be written.
inline constexpr ErrorKind kConnectionClosed{"http: connection closed"};
// A write that exceeds the declared Content-Length.
inline constexpr ErrorKind kContentLength{"http: wrote more than the declared Content-Length"};

class ResponseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ResponseWriter() = default;

  // The answer's header map; changes after the header was sent have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status (with the header map) before the first body byte. A
  // second call is ignored. 1xx codes other than 101 are sent at once as
  // interim answers.
  virtual void WriteHeader(int status) = 0;
  // Body bytes; writes WriteHeader(200) first when no status was given.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered (and the header) to the client now.
  virtual Status Flush() = 0;
  // Sends len bytes of fd from offset (zero-copy where the socket allows).
  virtual Status SendFile(int fd, int64_t offset, int64_t len);
  // True when SendFile avoids copying through user space.
  virtual bool CanSendFile() const { return false; }
  // Moves the answer's time bound; nullopt lifts it (long streams).
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) { (void)t; }
  // Moves the body's read bound; nullopt lifts it.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) { (void)t; }

  // 0 until a status was chosen.
  virtual int StatusCode() const = 0;
  virtual bool HeaderWritten() const = 0;
  // Body bytes accepted so far.
  virtual int64_t BytesWritten() const = 0;
  // See HandOff.
  virtual bool MoveToWorker() { return false; }
};

// For a handler that runs inline (on the I/O thread that read the request)
// and is about to do something that may block: when nothing has been sent
// yet, the server runs the request again on a worker thread from the start,
// and this returns true (the handler returns at once, touching nothing).
// On a worker thread, or once the answer has started, false.
inline bool HandOff(ResponseWriter& w) { return w.MoveToWorker(); }

// Forwards everything to another writer; derive to observe or alter answers.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  Status Write(std::string_view d) override { return inner_.Write(d); }
  Status Flush() override { return inner_.Flush(); }
  Status SendFile(int fd, int64_t o, int64_t n) override { return inner_.SendFile(fd, o, n); }
  bool CanSendFile() const override { return inner_.CanSendFile(); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { inner_.SetWriteDeadline(t); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { inner_.SetReadDeadline(t); }
  int StatusCode() const override { return inner_.StatusCode(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  int64_t BytesWritten() const override { return inner_.BytesWritten(); }
  bool MoveToWorker() override { return inner_.MoveToWorker(); }
  ResponseWriter& Inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The first middleware listed is the outermost (sees the request first).
Handler Chain(Handler h, const std::vector<Middleware>& ms);

// A plain-text error answer: "text/plain; charset=utf-8", nosniff, msg + "\n".
void Error(ResponseWriter& w, std::string_view msg, int code);
void NotFound(ResponseWriter& w, Request& r);
// A redirect; a relative url is resolved against the request path.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// Collects an answer in memory (for tests of handlers).
class Recorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  int StatusCode() const override { return code_; }
  bool HeaderWritten() const override { return wrote_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body.size()); }

  int code() const { return code_ ? code_ : 200; }
  // The header map as it was when the status was sent.
  http::Header sent_header;
  std::string body;
  bool flushed = false;

 private:
  http::Header header_;
  int code_ = 0;
  bool wrote_ = false;
};

}  // namespace vostrel::http
