#pragma once
// Writing answers: the ResponseWriter a handler gets (framing, the head's
// own fields, Content-Type sniffing, chunking, sendfile) and the request
// body it reads, both over a ConnBase.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace vostrel::http {

class ConnBase;

class BodyImpl : public BodySource {
 public:
  explicit BodyImpl(std::shared_ptr<ConnBase> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<Result<size_t>> SpliceTo(int fd, int64_t off, size_t n) override;

 private:
  std::shared_ptr<ConnBase> c_;
};

// The answer of one request, written from the thread that runs its handler.
class ResponseImpl : public ResponseWriter {
 public:
  ResponseImpl(ConnBase& c, Request& r, bool keep_alive) : c_(c), r_(r), keep_alive_(keep_alive) {
    head_ = r.Method() == "HEAD";
    http10_ = r.ProtoMinor() == 0;
  }

  http::Header& Header() override { return h_; }

  void WriteHeader(int code) override;
  Status Write(std::string_view d) override;
  Status Flush() override;
  bool CanSendFile() const override;
  Status SendFile(int fd, int64_t offset, int64_t len) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  int StatusCode() const override { return code_; }
  bool HeaderWritten() const override { return wrote_; }
  int64_t BytesWritten() const override { return written_; }

  bool MoveToWorker() override;
  bool Deferred() const { return deferred_; }

  bool Sent() const { return sent_; }
  bool CloseAfter() const { return close_after_ || failed_; }
  // Lets a complete small answer be sent by the connection after the handler.
  void OffloadFinal() { offload_ = true; }
  void MarkClose() { close_after_ = true; }
  // Replaces an unsent answer (a handler fault).
  void Reset();
  // Completes the answer once the handler returned.
  Status Finish();

 private:
  bool BodyAllowed() const { return !(code_ == 204 || code_ == 304 || (code_ >= 100 && code_ < 200)); }

  // The framing fields that the server writes itself instead of the handler's.
  enum Own : unsigned { kOwnLength = 1, kOwnConnection = 2, kOwnEncoding = 4 };

  void AppendHeaders(std::string& s, unsigned own = 0);
  static void AppendSanitized(std::string& s, std::string_view v);
  static void AppendNumber(std::string& s, int64_t v);
  static void AppendStatusLine(std::string& s, int code);
  Status Commit(bool final);
  static std::string ChunkHead(size_t n);
  Status SendBody(std::string_view extra);
  Status Send(std::initializer_list<std::string_view> parts);
  std::unexpected<vostrel::Error> Failed(const vostrel::Error& e);

  ConnBase& c_;
  Request& r_;
  http::Header h_;
  bool keep_alive_;
  bool head_ = false, http10_ = false;
  bool wrote_ = false, sent_ = false, chunked_ = false, close_after_ = false, failed_ = false, offload_ = false;
  bool deferred_ = false;
  int code_ = 0;
  int64_t declared_ = -1, written_ = 0;
  std::string buf_, sniff_;
  vostrel::Error err_;
};

}  // namespace vostrel::http
