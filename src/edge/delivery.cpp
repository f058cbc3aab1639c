#include "edge/delivery.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "http/serve.h"

namespace vostrel::edge {

namespace {
// A VOD playlist names its token in every URL: a CDN may keep it a few
// seconds, never past the token's expiry. The answers are constants: every
// playlist answer sets one.
constexpr std::string_view kPlaylistMaxAge[] = {
    kNoStore, "public, max-age=1", "public, max-age=2", "public, max-age=3", "public, max-age=4", "public, max-age=5"};
constexpr int64_t kPlaylistKeep = std::size(kPlaylistMaxAge) - 1;
}  // namespace

std::string_view PlaylistCacheControl(int64_t token_exp) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t left = token_exp - std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (left <= 0) return kNoStore;
  return kPlaylistMaxAge[std::min(left, kPlaylistKeep)];
}

void CacheControlUnlessSet(http::ResponseWriter& w, bool no_store) {
  if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", no_store ? kNoStore : kImmutable);
}

std::string ReadWhole(storage::Reader& rd, bool* complete) {
  std::string out;
  char buf[32 * 1024];
  if (complete) *complete = true;
  while (true) {
    auto n = rd.Read(buf, sizeof buf);
    if (!n && complete) *complete = false;
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void Refuse(http::ResponseWriter& w, const Error& refusal) { http::Error(w, refusal.message(), refusal.status()); }

bool Delivery::ReadsLocally(http::ResponseWriter& w, const storage::BackendPtr& be, std::string_view key) {
  if (be && be->AnswersLocally(key)) return true;
  return !http::HandOff(w);
}

int64_t Delivery::Copy(http::ResponseWriter& w, storage::Reader& rd) {
  int64_t before = w.BytesWritten();
  int fd = rd.Fd();
  int64_t size = rd.Size();
  if (fd >= 0 && size >= 0) {
    // A whole local file: its length is known, and the socket can take it without a copy.
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    (void)w.SendFile(fd, 0, size);
    return w.BytesWritten() - before;
  }
  if (size >= 0) w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = rd.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), n.value()))) break;
  }
  return w.BytesWritten() - before;
}

int64_t Delivery::Send(http::ResponseWriter& w, http::Request& r, storage::Backend& be, const std::string& key,
                       storage::Reader& rd) {
  int64_t before = w.BytesWritten();
  auto& h = w.Header();
  h.Set("Accept-Ranges", "bytes");
  int fd = rd.Fd();
  int64_t size = rd.Size();
  if (fd >= 0 && size >= 0) {
    // A local file: ranges, If-Range and conditional requests on its
    // modification time, sent without a copy.
    std::optional<http::SysTime> mod;
    struct stat sb;
    if (::fstat(fd, &sb) == 0) mod = http::SysTime(std::chrono::seconds(sb.st_mtim.tv_sec));
    http::ServeContent(w, r, key, mod, http::FileContent(fd, size));
    return w.BytesWritten() - before;
  }
  // A remote object is looked up only for a range: its validator (for
  // If-Range) comes with ranged answers.
  if (r.Header().Get("Range").empty()) return Copy(w, rd);
  auto info = be.Stat(r.Context(), key);
  if (!info) return Copy(w, rd);
  std::optional<http::SysTime> mod;
  if (info->last_modified.time_since_epoch().count() > 0) {
    mod = std::chrono::time_point_cast<std::chrono::system_clock::duration>(info->last_modified);
    h.Set("Last-Modified", http::FormatHTTPDate(*mod));
  }
  auto pre = http::CheckPreconditions(w, r, mod);
  if (pre.done) return 0;
  auto ranges = http::ParseRange(pre.range, info->size);
  if (!ranges) {
    if (ranges.error().is(http::kRangeNoOverlap)) h.Set("Content-Range", "bytes */" + std::to_string(info->size));
    h.Del("Content-Type");
    http::Error(w, ranges.error().message(), 416);
    return 0;
  }
  // Several ranges from a remote node would cost a read each: the whole
  // object is sent instead, as HTTP allows.
  if (ranges->size() != 1) return Copy(w, rd);
  const auto& one = ranges->front();
  auto part = be.GetRange(r.Context(), key, one.start, one.length);
  if (!part) return Copy(w, rd);
  h.Set("Content-Range", one.ContentRange(info->size));
  h.Set("Content-Length", std::to_string(one.length));
  w.WriteHeader(206);
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = (*part)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), n.value()))) break;
  }
  (void)(*part)->Close();
  return w.BytesWritten() - before;
}

void Delivery::Deliver(http::ResponseWriter& w, http::Request& r, const std::string& tenant, const std::string& asset,
                       bool no_store, const std::string& key, std::string_view content_type) const {
  auto place = AskSource(w, [&](Wait wait) { return src_.Place(r, asset, key, wait); });
  if (!place) return;
  if (!place->redirect.empty()) {
    if (src_.EgressBlocked(r.Context(), tenant)) return http::Error(w, "egress quota exceeded", 402);
    CacheControlUnlessSet(w, no_store);
    src_.MeterEgress(tenant, asset, place->size);
    w.Header().Set("Location", place->redirect);
    w.WriteHeader(302);
    return;
  }
  const storage::BackendPtr& be = place->backend;
  if (!be) return http::Error(w, "not found", 404);
  if (!ReadsLocally(w, be, key)) return;
  auto rd = be->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  if (!content_type.empty() && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", content_type);
  CacheControlUnlessSet(w, no_store);
  int64_t n = Send(w, r, *be, key, **rd);
  src_.MeterEgress(tenant, asset, n);
  (void)(*rd)->Close();
}

void Delivery::WritePlaylist(http::ResponseWriter& w, const std::string& tenant, const std::string& asset,
                             std::string_view body, int64_t token_exp) const {
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Header().Set("Cache-Control", PlaylistCacheControl(token_exp));
  w.WriteHeader(200);
  int64_t before = w.BytesWritten();
  (void)w.Write(body);
  // Egress is what was sent; segments are metered when they are fetched.
  src_.MeterEgress(tenant, asset, w.BytesWritten() - before);
}

}  // namespace vostrel::edge
