#include "filestore/download.h"

#include <charconv>

#include "filestore/template.h"

namespace vostrel::filestore {

namespace {
bool ParseDec(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

Range ParseRange(std::string_view h, int64_t size) {
  Range r;
  if (h.substr(0, 6) != "bytes=" || size <= 0) return r;
  h.remove_prefix(6);
  if (auto comma = h.find(','); comma != std::string_view::npos) h = h.substr(0, comma);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return r;
  auto first = h.substr(0, dash), last = h.substr(dash + 1);
  if (first.empty()) {
    int64_t n = 0;
    if (!ParseDec(last, &n) || n <= 0) return r;
    r.present = r.satisfiable = true;
    r.length = n < size ? n : size;
    r.start = size - r.length;
    return r;
  }
  int64_t s = 0;
  if (!ParseDec(first, &s) || s < 0) return r;
  r.present = true;
  if (s >= size) return r;
  if (last.empty()) {
    r.satisfiable = true;
    r.start = s;
    r.length = size - s;
    return r;
  }
  int64_t e = 0;
  if (!ParseDec(last, &e) || e < s) return r;
  if (e >= size) e = size - 1;
  r.satisfiable = true;
  r.start = s;
  r.length = e - s + 1;
  return r;
}

std::string SanitizeFilename(std::string_view name) {
  if (name.empty()) return "download";
  std::string out = ValidUTF8(name);
  // ValidUTF8 also maps NUL, which a header could not carry either.
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '"' || c == '/' || c == '\\') c = '_';
  return out;
}

std::string DownloadBase(bool through_edge, std::string_view edge, std::string_view file_id) {
  if (through_edge && !edge.empty()) {
    while (!edge.empty() && edge.back() == '/') edge.remove_suffix(1);
    return std::string(edge) + "/store/dl/" + std::string(file_id);
  }
  return "/v1/store/dl/" + std::string(file_id);
}

void AppendQuery(std::string& url, std::string_view name, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += name;
  url += '=';
  url += EscapeURLPart(value);
}

bool CountsAsDownload(int64_t start, int64_t sent, int64_t size) {
  return start == 0 && sent > 0 && (size < 1 || sent * 10 >= size);
}

bool ViewDedupe::FirstViewInWindow(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second < now - window_) it = seen_.erase(it);
    else ++it;
  }
  if (seen_.contains(key)) return false;
  seen_[key] = now;
  return true;
}

size_t ViewDedupe::Size() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace vostrel::filestore
