#include "http/sse.h"

#include <string>

namespace vostrel::http {

SseWriter::SseWriter(ResponseWriter& w) : w_(w), last_(Clock::now()) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  h.Del("Content-Length");
  w.WriteHeader(200);
  (void)w.Flush();  // a failure shows on the stream's first write
}

Status SseWriter::Send(std::string_view s) {
  VOSTREL_TRY(w_.Write(s));
  VOSTREL_TRY(w_.Flush());
  last_ = Clock::now();
  return Ok();
}

namespace {
// Field values may not hold line breaks.
std::string OneLine(std::string_view v) {
  std::string s;
  for (char c : v)
    if (c != '\r' && c != '\n') s.push_back(c);
  return s;
}
}  // namespace

Status SseWriter::Event(std::string_view event, std::string_view data, std::string_view id) {
  std::string s;
  if (!event.empty()) s += "event: " + OneLine(event) + "\n";
  if (!id.empty()) s += "id: " + OneLine(id) + "\n";
  // Every line of the data (split at CRLF, LF or CR) becomes a data field.
  size_t i = 0;
  for (;;) {
    size_t j = data.find_first_of("\r\n", i);
    s += "data: ";
    s.append(data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    s += "\n";
    if (j == std::string_view::npos) break;
    i = j + 1;
    if (data[j] == '\r' && i < data.size() && data[i] == '\n') ++i;
  }
  s += "\n";
  return Send(s);
}

Status SseWriter::Comment(std::string_view text) { return Send(": " + OneLine(text) + "\n\n"); }

Status SseWriter::Retry(std::chrono::milliseconds ms) { return Send("retry: " + std::to_string(ms.count()) + "\n\n"); }

Status SseWriter::KeepAliveIfIdle(Clock::duration every) {
  if (Clock::now() - last_ < every) return Ok();
  return Comment("keep-alive");
}

}  // namespace vostrel::http
