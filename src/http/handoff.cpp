#include <exception>
#include <string>

#include "http/conn.h"

namespace vostrel::http {

// Runs the handler chain; a fault answers 500 when nothing was sent yet,
// and otherwise ends the connection.
template <class Stream>
void Conn<Stream>::RunHandler(ResponseImpl& w, Request& rq) {
  const char* what = nullptr;
  std::string msg;
  try {
    srv->handler(w, rq);
    return;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  srv->Log("panic serving " + remote_ + ": " + (what ? std::string(what) : msg));
  if (!w.Sent() && pending.empty()) {
    w.Reset();
    w.MarkClose();
    http::Error(w, "Internal Server Error", 500);
  } else {
    broken = true;
  }
}

// The worker side of a handed-off request: the handler, draining a small
// unread body so the connection can be reused, the answer's end, and the
// signal that wakes the connection's coroutine.
template <class Stream>
void Conn<Stream>::ServeOnWorker(const std::shared_ptr<ConnBase>& self, const std::shared_ptr<Request>& rq,
                                 bool keep_alive, const std::shared_ptr<bool>& close_after) {
  ResponseImpl w(*self, *rq, keep_alive);
  RunHandler(w, *rq);
  // An unread body: a small rest is drained after the answer so the
  // connection can be reused; a large or unannounced one closes it.
  bool drain = false;
  if (!broken && !rq->BodyDone()) {
    if (rq->BodyTooLarge() || (expect_continue_ && !continue_sent_)) {
      w.MarkClose();
    } else if (rq->ContentLength() >= 0 && rq->ContentLength() - rq->BodyBytesRead() > 256 * 1024) {
      w.MarkClose();
    } else {
      drain = true;
    }
  }
  if (!drain) w.OffloadFinal();
  auto st = w.Finish();
  if (!st) broken = true;
  if (drain && !broken && !w.CloseAfter()) {
    {
      std::lock_guard lk(dl_mu);
      auto limit = Clock::now() + std::chrono::seconds(5);
      if (!read_deadline || *read_deadline > limit) read_deadline = limit;
    }
    rq->SetBodyLimit(-1);
    int64_t budget = 256 * 1024;
    char tmp[8192];
    bool done = false;
    while (budget > 0) {
      auto n = rq->Read(tmp, sizeof tmp);
      if (!n) break;
      if (*n == 0) {
        done = true;
        break;
      }
      budget -= static_cast<int64_t>(*n);
    }
    if (!done) broken = true;
  }
  *close_after = w.CloseAfter();
  rq->Context().Cancel();
  asio::post(Exec(), [this, self] { done_.cancel(); });
}

template void Conn<PlainStream>::RunHandler(ResponseImpl& w, Request& rq);
template void Conn<TlsStream>::RunHandler(ResponseImpl& w, Request& rq);
template void Conn<PlainStream>::ServeOnWorker(const std::shared_ptr<ConnBase>&, const std::shared_ptr<Request>&, bool,
                                               const std::shared_ptr<bool>&);
template void Conn<TlsStream>::ServeOnWorker(const std::shared_ptr<ConnBase>&, const std::shared_ptr<Request>&, bool,
                                             const std::shared_ptr<bool>&);

}  // namespace vostrel::http
