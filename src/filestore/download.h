#pragma once
// Pieces of a gated download shared by the API's route and the edge's:
// the attachment file name, what counts as a download, and the per-address
// view de-duplication of landing pages.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel::filestore {

// Line feeds, carriage returns, double quotes, "/" and "\" become "_"; bytes
// that are not UTF-8 become U+FFFD; an empty name gives "download".
std::string SanitizeFilename(std::string_view name);

// Downloads counted for a session that has been sent `bytes` of a file of
// `size` bytes: one per file's worth, the first as soon as a tenth has gone
// (so a download broken off early counts nothing). A size below 1 is unknown:
// any byte counts one.
int64_t DownloadsServed(int64_t bytes, int64_t size);

// The download session of a request: its address, for one file. Not its
// landing or unlock token: a visitor can have a fresh one minted for every
// range, each of which would then start a session of its own.
std::string DownloadSessionKey(std::string_view file_id, std::string_view ip);

// Bytes sent per download session, so that a file fetched in any number of
// ranges counts once and its download limit holds. A session idle for
// `idle` is forgotten (its next bytes then start a session that counts
// afresh, never fewer). One mutex guards the map; any thread.
class DownloadSessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadSessions(Clock::duration idle, size_t max_sessions = 100000) : idle_(idle), max_(max_sessions) {}
  // Adds what one answer sent; the downloads that completes (0 or 1 for
  // answers of at most the file's size).
  int64_t Add(const std::string& key, int64_t sent, int64_t size, Clock::time_point now);
  // Whether the session has counted a download whose bytes (of the size its
  // last Add gave) it has not all been sent yet: its further ranges go on
  // past a reached download limit.
  bool Owed(const std::string& key, Clock::time_point now);
  size_t Size();

 private:
  struct Session {
    int64_t bytes = 0, size = 0;
    Clock::time_point seen;
  };
  void prune(Clock::time_point now);  // REQUIRES: mu_ held

  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  Clock::time_point pruned_{};
  const Clock::duration idle_;
  const size_t max_;
};

// The download link of a file: "/v1/store/dl/<id>" on the API, or the edge's
// "<base>/store/dl/<id>" when downloads go through an edge.
std::string DownloadBase(bool through_edge, std::string_view edge_base_url, std::string_view file_id);
// Appends "name=value" after "?" or "&" as the link already holds a query.
void AppendQuery(std::string& url, std::string_view name, std::string_view value);

// Counts a landing-page view once per key (address "|" file) per window.
// One mutex guards the map; every call prunes entries older than the window.
class ViewDedupe {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ViewDedupe(Clock::duration window) : window_(window) {}
  bool FirstViewInWindow(const std::string& key, Clock::time_point now);
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> seen_;
  Clock::duration window_;
};

}  // namespace vostrel::filestore
