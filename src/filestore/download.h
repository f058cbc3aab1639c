#pragma once
// Pieces of a gated download shared by the API's route and the edge's:
// single byte ranges, the attachment file name, what counts as a download,
// and the per-address view de-duplication of landing pages.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel::filestore {

struct Range {
  int64_t start = 0, length = 0;
  bool present = false;      // a usable "bytes=" range was asked for
  bool satisfiable = false;  // and it can be served
};
// Only the first range of the header counts; blanks are not trimmed.
Range ParseRange(std::string_view header, int64_t size);

// Line feeds, carriage returns, double quotes, "/" and "\" become "_"; bytes
// that are not UTF-8 become U+FFFD; an empty name gives "download".
std::string SanitizeFilename(std::string_view name);

// A genuine download: it started at byte 0, sent something, and sent at
// least a tenth of the file (any amount when the size is unknown).
bool CountsAsDownload(int64_t start, int64_t sent, int64_t size);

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
