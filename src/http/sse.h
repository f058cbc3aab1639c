#pragma once
// Server-sent events: each event is flushed as it is written; comments keep
// idle streams open through proxies.
#include <chrono>
#include <string_view>

#include "base/error.h"
#include "http/response.h"

namespace vostrel::http {

class SseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // Sets the event-stream headers and sends them with status 200.
  explicit SseWriter(ResponseWriter& w);

  // "event: <event>\nid: <id>\ndata: <line>\n...\n\n"; empty event and id are left out.
  Status Event(std::string_view event, std::string_view data, std::string_view id = {});
  Status Data(std::string_view data) { return Event({}, data); }
  // ": <text>\n\n"
  Status Comment(std::string_view text);
  // "retry: <ms>\n\n"
  Status Retry(std::chrono::milliseconds ms);
  // Writes a keep-alive comment when nothing was sent for `every`.
  Status KeepAliveIfIdle(Clock::duration every);

 private:
  Status Send(std::string_view s);
  ResponseWriter& w_;
  Clock::time_point last_;
};

}  // namespace vostrel::http
