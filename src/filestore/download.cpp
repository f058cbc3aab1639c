/*
 * Names, links and counts gated downloads. DownloadSessions adds up the bytes sent per key and
 * uses DownloadsServed to turn the running total into whole downloads, so ranges of one file are
 * counted together. ViewDedupe does the like for page views. Both take the time from the caller
 * and guard their maps with their own mutex.
 */
#include "filestore/download.h"

#include <algorithm>

#include "base/strings.h"
#include "filestore/template.h"

namespace vostrel::filestore {

std::string SanitizeFilename(std::string_view name) {
  if (name.empty()) return "download";
  // Decoding comes first; the characters replaced below are ASCII, which never occurs inside a
  // multibyte UTF-8 sequence, so working byte by byte is enough.
  std::string out = ValidUTF8(name);
  // ValidUTF8 also maps NUL, which a header could not carry either.
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '"' || c == '/' || c == '\\') c = '_';
  return out;
}

std::string DownloadBase(bool through_edge, std::string_view edge, std::string_view file_id) {
  if (through_edge && !edge.empty()) {
    // Trimmed so that a base ending in "/" does not yield a double slash.
    edge = TrimSlashes(edge);
    return std::string(edge) + "/store/dl/" + std::string(file_id);
  }
  return "/v1/store/dl/" + std::string(file_id);
}

// Only the value is escaped; the name goes in as it is and must already suit a URL.
void AppendQuery(std::string& url, std::string_view name, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += name;
  url += '=';
  url += EscapeURLPart(value);
}

// For a size of 1000: 99 bytes count 0, 100 to 1999 count 1, and 2000 count 2.
int64_t DownloadsServed(int64_t bytes, int64_t size) {
  if (bytes <= 0) return 0;
  if (size < 1) return 1;
  const int64_t first = size / 10 + (size % 10 != 0);  // a tenth, rounded up
  if (bytes < first) return 0;
  return std::max<int64_t>(1, bytes / size);
}

std::string DownloadSessionKey(std::string_view file_id, std::string_view ip) {
  return std::string(file_id) + "|" + std::string(ip);
}

void DownloadSessions::prune(Clock::time_point now) {
  // A full scan runs at most once a minute, unless the map has reached its limit.
  if (now - pruned_ < std::chrono::minutes(1) && sessions_.size() < max_) return;
  pruned_ = now;
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.seen >= idle_; });
  // Still full: forgetting sessions only makes their next bytes count sooner.
  if (sessions_.size() >= max_) sessions_.clear();
}

int64_t DownloadSessions::Add(const std::string& key, int64_t sent, int64_t size, Clock::time_point now) {
  if (sent <= 0) return 0;
  // With an unknown size no session is kept: each answer that sent bytes counts one.
  if (size < 1) return 1;
  std::lock_guard lk(mu_);
  prune(now);
  auto it = sessions_.find(key);
  // prune may have skipped its scan, so an idle session can still be here and has to start again
  // from zero.
  if (it != sessions_.end() && now - it->second.seen >= idle_) it->second.bytes = 0;
  Session& s = it != sessions_.end() ? it->second : sessions_[key];
  const int64_t before = s.bytes;
  s.bytes += sent;
  s.size = size;
  s.seen = now;
  // Returns only what this answer added. For a size of 1000, two answers of 60 bytes give 0 and
  // then 1, and the remaining 880 bytes give 0.
  return DownloadsServed(s.bytes, size) - DownloadsServed(before, size);
}

bool DownloadSessions::Owed(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || now - it->second.seen >= idle_) return false;
  const Session& s = it->second;
  // With 300 of 1000 bytes sent, one download is counted and 1000 > 300, so the rest is owed; at
  // 1000 bytes nothing is.
  return DownloadsServed(s.bytes, s.size) * s.size > s.bytes;
}

size_t DownloadSessions::Size() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool ViewDedupe::FirstViewInWindow(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second < now - window_) it = seen_.erase(it);
    else ++it;
  }
  // A repeated view does not renew the entry, so the window runs from the first view, not the
  // latest.
  if (seen_.contains(key)) return false;
  seen_[key] = now;
  return true;
}

size_t ViewDedupe::Size() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace vostrel::filestore
