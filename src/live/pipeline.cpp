#include "live/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "live/args.h"
#include "live/flv.h"
#include "storage/keys.h"
#include "store/store.h"
#include "transcode/ffmpeg.h"

namespace vostrel::live {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string_view LiveContentType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = name.substr(dot);
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".m4s") return "video/iso.segment";
  if (ext == ".mpd") return "application/dash+xml";
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  return {};
}

void CappedBuffer::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  if (b.size() >= limit_) {
    buf_.assign(b.substr(b.size() - limit_));
    return;
  }
  buf_.append(b);
  if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string CappedBuffer::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

std::optional<double> SpeedWatch::Line(std::string_view line, std::chrono::steady_clock::time_point now) {
  auto t = transcode::ParseProgressOutTimeSecs(line);
  if (!t) return std::nullopt;
  if (!started_) {
    started_ = true;
    from_ = now;
    media_from_ = *t;
    return std::nullopt;
  }
  auto wall = std::chrono::duration<double>(now - from_).count();
  if (wall * 1000 < double(window_.count())) return std::nullopt;
  double speed = (*t - media_from_) / wall;
  from_ = now;
  media_from_ = *t;
  if (speed < floor_) return speed;
  return std::nullopt;
}

std::string LastLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (!text.empty()) {
    auto nl = text.rfind('\n');
    auto line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (auto t = TrimSpace(line); !t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return {};
}

namespace {

bool IsMediaPlaylist(std::string_view name) {
  return LiveContentType(name) == "application/vnd.apple.mpegurl" && name != "master.m3u8";
}

// Calls f with each line of text, without its line feed and trailing "\r".
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line, end);
    pos = end + 1;
  }
}

}  // namespace

std::string DiscontinuityCount::Apply(std::string_view text) {
  int64_t first = 0;
  size_t seq_line_end = std::string_view::npos;
  bool tagged = false, pending = false;
  std::vector<int64_t> marks;  // segment indexes within this version
  int64_t n = 0;
  ForEachLine(text, [&](std::string_view raw, size_t end) {
    auto t = TrimSpace(raw);
    if (t.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      auto v = TrimSpace(t.substr(22));
      int64_t m = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), m);
      if (ec == std::errc() && p == v.data() + v.size() && m >= 0) first = m;
      seq_line_end = end;
    } else if (t.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE")) {
      tagged = true;
    } else if (t == "#EXT-X-DISCONTINUITY") {
      pending = true;
    } else if (!t.empty() && t.front() != '#') {
      if (pending) marks.push_back(n);
      pending = false;
      ++n;
    }
  });
  for (auto it = marked_.begin(); it != marked_.end() && *it < first; it = marked_.erase(it)) ++dropped_;
  for (int64_t i : marks) marked_.insert(first + i);
  if (tagged || dropped_ == 0 || seq_line_end == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, seq_line_end));
  out += "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(dropped_);
  if (seq_line_end < text.size()) out.append(text.substr(seq_line_end));
  else out += '\n';
  return out;
}

std::string EndedPlaylist(std::string_view text) {
  bool ended = false;
  ForEachLine(text, [&](std::string_view raw, size_t) { ended = ended || TrimSpace(raw) == "#EXT-X-ENDLIST"; });
  if (ended || TrimSpace(text).empty()) return std::string(text);
  while (!text.empty() && TrimSpace(text.substr(text.size() - 1)).empty()) text.remove_suffix(1);
  return std::string(text) + "\n#EXT-X-ENDLIST\n";
}

namespace {

// The value of attribute `name` within an element's text; nothing when absent.
std::optional<std::string_view> Attr(std::string_view el, std::string_view name) {
  for (size_t at = el.find(name); at != std::string_view::npos; at = el.find(name, at + 1)) {
    bool starts = at > 0 && (el[at - 1] == ' ' || el[at - 1] == '\t' || el[at - 1] == '\n');
    size_t q = at + name.size();
    if (!starts || el.substr(q, 2) != "=\"") continue;
    size_t end = el.find('"', q + 2);
    if (end == std::string_view::npos) return std::nullopt;
    return el.substr(q + 2, end - q - 2);
  }
  return std::nullopt;
}

std::optional<uint64_t> Number(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// The end of the longest segment timeline, in seconds; nothing when none.
// shortest: the end of the shortest one instead.
std::optional<double> TimelineEnd(std::string_view mpd, bool shortest = false) {
  std::optional<double> out;
  for (size_t at = mpd.find("<SegmentTemplate"); at != std::string_view::npos;
       at = mpd.find("<SegmentTemplate", at + 1)) {
    size_t head_end = mpd.find('>', at);
    size_t close = mpd.find("</SegmentTemplate>", at);
    if (head_end == std::string_view::npos || close == std::string_view::npos) break;
    uint64_t scale = Number(Attr(mpd.substr(at, head_end - at), "timescale")).value_or(1);
    uint64_t t = 0;
    bool any = false;
    std::string_view body = mpd.substr(head_end, close - head_end);
    for (size_t s = body.find("<S "); s != std::string_view::npos; s = body.find("<S ", s + 1)) {
      auto el = body.substr(s, body.find('>', s) - s);
      auto d = Number(Attr(el, "d"));
      if (!d) continue;
      if (auto start = Number(Attr(el, "t"))) t = *start;
      int64_t r = 0;
      if (auto rv = Attr(el, "r")) std::from_chars(rv->data(), rv->data() + rv->size(), r);
      t += *d * uint64_t(std::max<int64_t>(r, 0) + 1);
      any = true;
    }
    if (any && scale > 0) {
      double end = double(t) / double(scale);
      out = shortest ? std::min(out.value_or(end), end) : std::max(out.value_or(0), end);
    }
  }
  return out;
}

}  // namespace

std::optional<double> TimelineStart(std::string_view mpd) {
  std::optional<double> out;
  for (size_t at = mpd.find("<SegmentTemplate"); at != std::string_view::npos;
       at = mpd.find("<SegmentTemplate", at + 1)) {
    size_t head_end = mpd.find('>', at);
    size_t close = mpd.find("</SegmentTemplate>", at);
    if (head_end == std::string_view::npos || close == std::string_view::npos) break;
    uint64_t scale = Number(Attr(mpd.substr(at, head_end - at), "timescale")).value_or(1);
    std::string_view body = mpd.substr(head_end, close - head_end);
    size_t s = body.find("<S ");
    if (s == std::string_view::npos || scale == 0) continue;
    auto t = Number(Attr(body.substr(s, body.find('>', s) - s), "t"));
    if (t) out = std::min(out.value_or(double(*t) / double(scale)), double(*t) / double(scale));
  }
  return out;
}

namespace {

// Each Representation's id and the span of its SegmentTimeline's content.
struct Timeline {
  std::string id;
  size_t from, to;
};

std::vector<Timeline> Timelines(std::string_view mpd) {
  std::vector<Timeline> out;
  for (size_t at = mpd.find("<Representation"); at != std::string_view::npos;
       at = mpd.find("<Representation", at + 1)) {
    size_t head_end = mpd.find('>', at);
    size_t end = mpd.find("</Representation>", at);
    if (head_end == std::string_view::npos || end == std::string_view::npos) break;
    auto id = Attr(mpd.substr(at, head_end - at), "id");
    size_t open = mpd.find("<SegmentTimeline>", head_end);
    size_t close = mpd.find("</SegmentTimeline>", head_end);
    if (!id || open == std::string_view::npos || close == std::string_view::npos || close > end || open > close)
      continue;
    out.push_back({std::string(*id), open + 17, close});
  }
  return out;
}

// Segments a timeline's entries stand for (each S once plus its repeats).
int64_t EntryCount(std::string_view entries) {
  int64_t n = 0;
  for (size_t s = entries.find("<S "); s != std::string_view::npos; s = entries.find("<S ", s + 1)) {
    int64_t r = 0;
    if (auto rv = Attr(entries.substr(s, entries.find('>', s) - s), "r"))
      std::from_chars(rv->data(), rv->data() + rv->size(), r);
    n += 1 + std::max<int64_t>(r, 0);
  }
  return n;
}

}  // namespace

std::map<std::string, std::string> TimelineEntries(std::string_view mpd) {
  std::map<std::string, std::string> out;
  for (const auto& t : Timelines(mpd)) {
    std::string_view body = mpd.substr(t.from, t.to - t.from);
    while (!body.empty() && std::isspace(uint8_t(body.back()))) body.remove_suffix(1);
    out[t.id] = std::string(body);
  }
  return out;
}

std::string AvailabilityStart(std::string_view mpd) {
  size_t root = mpd.find("<MPD");
  if (root == std::string_view::npos) return {};
  auto v = Attr(mpd.substr(root, mpd.find('>', root) - root), "availabilityStartTime");
  return v ? std::string(*v) : std::string();
}

std::string JoinedManifest(std::string_view mpd, const std::map<std::string, std::string>& earlier,
                           std::string_view start_time, int window) {
  std::string out;
  size_t pos = 0;
  size_t root = mpd.find("<MPD");
  if (!start_time.empty() && root != std::string_view::npos) {
    size_t root_end = mpd.find('>', root);
    std::string_view head = mpd.substr(root, root_end - root);
    if (auto v = Attr(head, "availabilityStartTime")) {
      size_t at = size_t(v->data() - mpd.data());
      out.append(mpd.substr(0, at));
      out.append(start_time);
      pos = at + v->size();
    }
  }
  for (const auto& t : Timelines(mpd)) {
    if (t.from < pos) continue;
    auto e = earlier.find(t.id);
    if (e == earlier.end() || EntryCount(mpd.substr(t.from, t.to - t.from)) >= window) continue;
    out.append(mpd.substr(pos, t.from - pos));
    out.append(e->second);
    pos = t.from;
  }
  out.append(mpd.substr(pos));
  return out;
}

void Syncer::Join(std::string_view ended, int window) {
  std::lock_guard lk(join_mu_);
  // ffmpeg's last manifest of the input has been joined to what came before.
  joined_ = JoinedManifest(ended, earlier_, start_time_, window);
  earlier_ = TimelineEntries(joined_);
  window_ = window;
}

std::string Syncer::Unjoin() {
  std::lock_guard lk(join_mu_);
  earlier_.clear();
  hold_ = false;
  return std::move(joined_);
}

std::string EndedManifest(std::string_view mpd) {
  size_t root = mpd.find("<MPD");
  if (root == std::string_view::npos) return std::string(mpd);
  size_t root_end = mpd.find('>', root);
  if (root_end == std::string_view::npos) return std::string(mpd);
  std::string head(mpd.substr(root, root_end - root));
  if (Attr(head, "type") != std::optional<std::string_view>("dynamic")) return std::string(mpd);
  auto end = TimelineEnd(mpd);
  if (!end) return std::string(mpd);
  // Each attribute with the white space before it.
  auto drop = [](std::string& el, std::string_view name) {
    for (size_t at = el.find(name); at != std::string::npos; at = el.find(name, at + 1)) {
      if (at == 0 || !std::isspace(uint8_t(el[at - 1])) || el.compare(at + name.size(), 2, "=\"") != 0) continue;
      size_t from = at;
      while (from > 0 && std::isspace(uint8_t(el[from - 1]))) --from;
      size_t to = el.find('"', at + name.size() + 2);
      if (to == std::string::npos) return;
      el.erase(from, to + 1 - from);
      return;
    }
  };
  for (auto name : {"minimumUpdatePeriod", "suggestedPresentationDelay", "availabilityStartTime", "publishTime",
                    "timeShiftBufferDepth", "mediaPresentationDuration"})
    drop(head, name);
  char dur[64];
  std::snprintf(dur, sizeof dur, "PT%.3fS", *end);
  size_t type = head.find("type=\"dynamic\"");
  head.replace(type, 14, "type=\"static\"\n\tmediaPresentationDuration=\"" + std::string(dur) + "\"");
  std::string out(mpd.substr(0, root));
  out += head;
  std::string rest(mpd.substr(root_end));
  // The segments are all there now.
  for (size_t at; (at = rest.find(" availabilityTimeComplete=\"false\"")) != std::string::npos;) rest.erase(at, 33);
  return out + rest;
}

std::string LastsToItsTimeline(std::string_view in) {
  size_t root = in.find("<MPD");
  if (root == std::string_view::npos) return std::string(in);
  std::string_view head = in.substr(root, in.find('>', root) - root);
  if (Attr(head, "type") != std::optional<std::string_view>("static") || !Attr(head, "mediaPresentationDuration"))
    return std::string(in);
  // ffmpeg's last segment of a stream may hold a frame or two; dash.js
  // waits before it for good. It goes (the file stays).
  std::string mpd(in);
  for (size_t at = mpd.rfind("</SegmentTimeline>"); at != std::string::npos && at > 0;
       at = mpd.rfind("</SegmentTimeline>", at - 1)) {
    size_t tmpl = mpd.rfind("<SegmentTemplate", at);
    size_t s = mpd.rfind("<S ", at);
    if (tmpl == std::string::npos || s == std::string::npos || s < tmpl) continue;
    size_t s_end = mpd.find('>', s);
    if (s_end == std::string::npos || s_end > at) continue;
    std::string_view el = std::string_view(mpd).substr(s, s_end - s);
    uint64_t scale =
        Number(Attr(std::string_view(mpd).substr(tmpl, mpd.find('>', tmpl) - tmpl), "timescale")).value_or(1);
    auto d = Number(Attr(el, "d"));
    bool first = mpd.rfind("<S ", s - 1) == std::string::npos || mpd.rfind("<S ", s - 1) < tmpl;
    if (!d || Attr(el, "r") || first || scale == 0 || double(*d) / double(scale) >= 0.1) continue;
    size_t from = s;
    while (from > 0 && std::isspace(uint8_t(mpd[from - 1]))) --from;
    mpd.erase(from, s_end + 1 - from);
  }
  // Where every stream still has media: a player whose audio ends a frame
  // before its video (or the other way) waits there for good otherwise.
  root = mpd.find("<MPD");
  head = std::string_view(mpd).substr(root, mpd.find('>', root) - root);
  auto dur = Attr(head, "mediaPresentationDuration");
  auto end = TimelineEnd(mpd, true);
  if (!dur || !end) return mpd;
  char v[64];
  std::snprintf(v, sizeof v, "PT%.3fS", *end);
  size_t at = size_t(dur->data() - mpd.data());
  return mpd.substr(0, at) + v + mpd.substr(at + dur->size());
}

Status EndStoredOutput(const Context& ctx, storage::Backend& be, const Uuid& tenant, const Uuid& stream) {
  for (std::string_view kind : {"hls", "dash"}) {
    std::string prefix = storage::LiveKey(tenant, stream, kind) + "/";
    VOSTREL_ASSIGN(auto keys, be.List(ctx, prefix));
    for (const auto& key : keys) {
      std::string_view name = std::string_view(key).substr(key.rfind('/') + 1);
      bool mpd = LiveContentType(name) == "application/dash+xml";
      if (!mpd && !IsMediaPlaylist(name)) continue;
      VOSTREL_ASSIGN(auto body, be.Get(ctx, key));
      VOSTREL_ASSIGN(auto text, storage::ReadAll(*body, 16 << 20));
      std::string ended = mpd ? EndedManifest(text) : EndedPlaylist(text);
      if (ended == text) continue;
      storage::StringReader r(ended);
      VOSTREL_TRY(be.Put(ctx, key, r, int64_t(ended.size()), LiveContentType(name)));
    }
  }
  return Ok();
}

namespace {

Status WriteFile0600(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Fail("write " + path + ": " + std::strerror(e));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace

Result<std::string> WriteLiveKey(const Context& ctx, const store::Store& st, const std::string& dir, const Uuid& tenant,
                                 const Uuid& stream) {
  if (sodium_init() < 0) return Fail("random source unavailable");
  unsigned char key[16], iv[16];
  randombytes_buf(key, sizeof key);
  randombytes_buf(iv, sizeof iv);
  std::string key_hex = HexLower(std::string_view(reinterpret_cast<char*>(key), 16)),
              iv_hex = HexLower(std::string_view(reinterpret_cast<char*>(iv), 16));
  VOSTREL_TRY(st.WithTenantTx(ctx, tenant, [&](store::Queries& q) {
    return q.UpsertLiveKey(ctx, {stream, tenant, key_hex, iv_hex});
  }));
  std::string key_path = (fs::path(dir) / "enc.key").string();
  VOSTREL_TRY(WriteFile0600(key_path, std::string_view(reinterpret_cast<const char*>(key), 16)));
  std::string info_path = (fs::path(dir) / "enc.keyinfo").string();
  VOSTREL_TRY(WriteFile0600(info_path, "enc.key\n" + fs::absolute(key_path).string() + "\n" + iv_hex + "\n"));
  return info_path;
}

namespace {

// An open file as a storage body.
class FileReader : public storage::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

uint64_t Digest(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ s.size();
}

Result<std::string> ReadWhole(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

constexpr auto kUploadLimit = std::chrono::seconds(30);

bool IsSegment(std::string_view name) {
  auto ct = LiveContentType(name);
  return ct == "video/mp2t" || ct == "video/iso.segment";
}

// The segments a media playlist names by a plain file name.
std::vector<std::string> NamedSegments(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    line = line.substr(0, line.find('?'));
    if (line.find('/') == std::string_view::npos && IsSegment(line)) out.emplace_back(line);
  }
  return out;
}

// A regular file of the folder opened for reading, with its size and change
// time; fd is -1 when it is not written yet, was deleted by ffmpeg meanwhile,
// or is not a regular file.
struct OpenFile {
  int fd = -1;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

OpenFile OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return {};
  }
  return {fd, int64_t(sb.st_size), int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec};
}

}  // namespace

namespace {

constexpr double kTSClock = 90000;

// The samples of the ADTS frames in an AAC PES payload at its rate, in
// seconds; nothing when it is not ADTS.
std::optional<double> AdtsSeconds(std::string_view p) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  double secs = 0;
  size_t at = 0;
  bool any = false;
  while (at + 7 <= p.size()) {
    auto b = [&](size_t i) { return uint8_t(p[at + i]); };
    if (b(0) != 0xff || (b(1) & 0xf6) != 0xf0) break;
    int rate = (b(2) >> 2) & 0x0f;
    size_t len = size_t(b(3) & 0x03) << 11 | size_t(b(4)) << 3 | b(5) >> 5;
    if (rate >= 13 || len < 7) break;
    secs += 1024.0 * ((b(6) & 0x03) + 1) / kRates[rate];
    any = true;
    at += len;
  }
  if (!any) return std::nullopt;
  return secs;
}

}  // namespace

std::optional<TSSpan> SegmentSpan(std::string_view ts) {
  struct Stream {
    std::vector<int64_t> pts;
    int64_t last_pts = -1;  // of the PES being read
    std::string pes;        // its payload so far
  };
  std::map<int, Stream> streams;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    std::string_view pkt = ts.substr(at, 188);
    if (pkt[0] != '\x47') break;
    auto b = [&](size_t i) { return uint8_t(pkt[i]); };
    bool start = b(1) & 0x40;
    int pid = (b(1) & 0x1f) << 8 | b(2);
    size_t off = 4;
    if (b(3) & 0x20) off += 1 + b(4);
    if (!(b(3) & 0x10) || off >= pkt.size()) continue;
    std::string_view payload = pkt.substr(off);
    if (start) {
      if (payload.size() < 9 || payload.substr(0, 3) != std::string_view("\0\0\1", 3)) continue;
      auto p = [&](size_t i) { return uint8_t(payload[i]); };
      size_t body = 9 + p(8);
      if (!(p(7) & 0x80) || payload.size() < 14 || body > payload.size()) continue;
      int64_t pts = int64_t(p(9) & 0x0e) << 29 | int64_t(p(10)) << 22 | int64_t(p(11) & 0xfe) << 14 |
                    int64_t(p(12)) << 7 | p(13) >> 1;
      Stream& s = streams[pid];
      s.pts.push_back(pts);
      s.last_pts = pts;
      s.pes.assign(payload.substr(body));
    } else if (auto it = streams.find(pid); it != streams.end()) {
      it->second.pes.append(payload);
    }
  }
  std::optional<TSSpan> out;
  for (auto& [pid, s] : streams) {
    std::sort(s.pts.begin(), s.pts.end());
    double first = double(s.pts.front()) / kTSClock, end;
    if (auto secs = AdtsSeconds(s.pes)) {
      end = double(s.last_pts) / kTSClock + *secs;
    } else {
      int64_t step = 0;
      for (size_t i = 1; i < s.pts.size(); ++i)
        if (int64_t d = s.pts[i] - s.pts[i - 1]; d > 0 && (step == 0 || d < step)) step = d;
      end = double(s.pts.back() + step) / kTSClock;
    }
    if (!out) out = TSSpan{first, end};
    out->first = std::min(out->first, first);
    out->end = std::max(out->end, end);
  }
  return out;
}

bool Syncer::SyncSegment(const Context& ctx, const std::string& name) {
  OpenFile f = OpenRegular(dir_ + "/" + name);
  if (f.fd < 0) return false;
  auto it = table_.find(name);
  if (it != table_.end() && it->second.size == f.size && it->second.mtime_ns == f.mtime_ns) {
    ::close(f.fd);
    return true;
  }
  FileReader body(f.fd);  // owns fd now
  auto [uctx, cancel] = ctx.WithTimeout(kUploadLimit);
  bool ok = be_->Put(uctx, prefix_ + "/" + name, body, f.size, LiveContentType(name)).has_value();
  cancel();
  if (ok) table_[name] = Entry{f.size, f.mtime_ns, 0};
  if (ok && !has_first_.load() && LiveContentType(name) == "video/mp2t") {
    // Its first packets carry the first PTS of every stream.
    if (OpenFile h = OpenRegular(dir_ + "/" + name); h.fd >= 0) {
      std::string head(64 * 1024, '\0');
      ssize_t n = ::pread(h.fd, head.data(), head.size(), 0);
      ::close(h.fd);
      if (n > 0)
        if (auto span = SegmentSpan(std::string_view(head).substr(0, size_t(n)))) {
          first_pts_ = span->first;
          has_first_ = true;
        }
    }
  }
  return ok;
}

void Syncer::Once(const Context& ctx) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || LiveContentType(n).empty()) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // Segments first: a playlist reaches storage only after what it names.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return IsSegment(n); });
  for (const auto& name : names) {
    if (ctx.Done()) return;
    if (IsSegment(name)) {
      SyncSegment(ctx, name);  // a failed upload is retried by the next pass
      continue;
    }
    OpenFile f = OpenRegular(dir_ + "/" + name);
    if (f.fd < 0) continue;
    auto bytes = ReadWhole(f.fd);
    ::close(f.fd);
    if (!bytes) continue;
    // Every version read counts, uploaded or not: a discontinuity must be
    // seen before it leaves the window.
    if (IsMediaPlaylist(name)) *bytes = numbering_[name].Apply(*bytes);
    if (LiveContentType(name) == "application/dash+xml") {
      std::lock_guard lk(join_mu_);
      if (hold_) continue;
      if (!has_first_.load())
        if (auto t = TimelineStart(*bytes)) {
          first_pts_ = *t;
          has_first_ = true;
        }
      if (start_time_.empty()) start_time_ = AvailabilityStart(*bytes);
      if (!earlier_.empty()) *bytes = JoinedManifest(*bytes, earlier_, start_time_, window_);
      *bytes = LastsToItsTimeline(*bytes);
    }
    auto it = table_.find(name);
    uint64_t dg = Digest(*bytes);
    bool known = it != table_.end();
    // Never an empty first playlist; after that, any change of content.
    if ((!known && bytes->empty()) || (known && it->second.digest == dg)) continue;
    // ffmpeg may have written a segment and the playlist naming it since the
    // folder was listed: such a segment goes first, and a playlist naming
    // one that cannot be stored yet waits for the next pass.
    bool ready = true;
    if (LiveContentType(name) == "application/vnd.apple.mpegurl")
      for (const auto& seg : NamedSegments(*bytes))
        if (!table_.contains(seg) && !SyncSegment(ctx, seg)) {
          ready = false;
          break;
        }
    if (!ready) continue;
    storage::StringReader body(*bytes);
    auto [uctx, cancel] = ctx.WithTimeout(kUploadLimit);
    if (be_->Put(uctx, prefix_ + "/" + name, body, int64_t(bytes->size()), LiveContentType(name))) {
      table_[name] = Entry{int64_t(bytes->size()), f.mtime_ns, dg};
      last_playlist_ = Clock::now();
    }
    cancel();
  }
}

namespace {

class FFmpegPipeline : public Pipeline {
 public:
  FFmpegPipeline(FactoryConfig cfg, std::string dir, std::string prefix, bool dash, Uuid stream)
      : cfg_(std::move(cfg)),
        dir_(std::move(dir)),
        dash_(dash),
        sync_(cfg_.backend, dir_, std::move(prefix)),
        stream_(stream) {}

  ~FFmpegPipeline() override {
    (void)Close();  // always succeeds
  }

  // An FLV input (RTMP) says only in its first tags whether it carries
  // audio: ffmpeg starts once it has, fed those tags first. Any other input
  // starts at once, as the request describes it.
  Status Launch(ArgsConfig args, bool in_dir) {
    args_ = std::move(args);
    in_dir_ = in_dir;
    probe_input_ = args_.input_format == "flv";
    if (probe_input_) probe_.emplace();
    else VOSTREL_TRY(StartChild());
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sync_thread_ = std::thread([this] { SyncLoop(); });
    return Ok();
  }

  bool Resumable() const override { return true; }

  // The playlists stay as they are (ffmpeg writes no end tag); the sync
  // thread goes on mirroring them.
  Status Suspend() override {
    {
      std::unique_lock lk(mu_);
      if (closed_) return Fail("live: pipeline closed");
      if (suspended_) return Ok();
      suspended_ = true;
      DrainWriters(lk);
    }
    // ffmpeg's last manifest is static: players would end on it.
    if (dash_) sync_.HoldManifests(true);
    EndChild();
    // Where the next input's media begins: right after the last segment.
    std::optional<double> end;
    if (dash_) {
      // Its timeline goes on in the next input's manifests; until one comes
      // the last dynamic one stays in storage.
      std::string path = dir_ + "/manifest.mpd";
      OpenFile f = OpenRegular(path);
      if (f.fd >= 0) {
        auto text = ReadWhole(f.fd);
        ::close(f.fd);
        if (text) {
          end = TimelineEnd(*text);
          sync_.Join(*text, args_.window > 0 ? args_.window : 6);
        }
        ::unlink(path.c_str());
      }
    } else {
      end = OutputEnd();
    }
    if (auto first = sync_.FirstPTS(); first && end) args_.ts_offset = std::max(0.0, *end - *first);
    return Ok();
  }

  // The next ffmpeg appends to the playlists ("append_list"): its first
  // segment carries EXT-X-DISCONTINUITY and the numbering goes on, and so do
  // its timestamps, from the end of the last segment: a player that follows
  // the playlist's times rather than the media's (Shaka) would otherwise
  // wait at the join for media that never comes.
  Status Resume() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail("live: pipeline closed");
      if (!suspended_) return Ok();
    }
    if (probe_input_) {
      probe_.emplace();
      head_.clear();
    } else {
      VOSTREL_TRY(StartChild());
    }
    // The next manifest is the new input's, joined to the earlier ones.
    if (dash_) sync_.HoldManifests(false);
    std::lock_guard lk(mu_);
    suspended_ = false;
    return Ok();
  }

 private:
  Status StartChild() {
    auto args = dash_ ? BuildDASHArgs(args_) : BuildArgs(args_);
    bool in_dir = in_dir_;
    int in[2], err[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Fail(std::string("live: stdin pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return Fail(std::string("live: stdin pipe: ") + std::strerror(e));
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      for (int f : {in[0], in[1], err[0], err[1]}) ::close(f);
      return Fail(std::string("live: stdin pipe: ") + std::strerror(e));
    }
    std::vector<std::string> argv = {cfg_.f_fmpeg};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string cwd = in_dir ? dir_ : std::string();
    // A pipe that reports exec failures: closed by exec on success.
    int ex[2];
    if (::pipe2(ex, O_CLOEXEC) != 0) {
      for (int f : {in[0], in[1], err[0], err[1], out[0], out[1]}) ::close(f);
      return Fail(std::string("live: start ffmpeg: ") + std::strerror(errno));
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        int e = errno;
        (void)!::write(ex[1], &e, sizeof e);
        ::_exit(127);
      }
      ::execvp(cargv[0], cargv.data());
      int e = errno;
      (void)!::write(ex[1], &e, sizeof e);
      ::_exit(127);
    }
    int fork_errno = errno;
    ::close(in[0]);
    ::close(err[1]);
    ::close(out[1]);
    ::close(ex[1]);
    if (pid < 0) {
      ::close(in[1]);
      ::close(err[0]);
      ::close(out[0]);
      ::close(ex[0]);
      return Fail(std::string("live: start ffmpeg: ") + std::strerror(fork_errno));
    }
    int child_errno = 0;
    ssize_t got;
    do got = ::read(ex[0], &child_errno, sizeof child_errno);
    while (got < 0 && errno == EINTR);
    ::close(ex[0]);
    if (got == sizeof child_errno) {
      ::waitpid(pid, nullptr, 0);
      ::close(in[1]);
      ::close(err[0]);
      ::close(out[0]);
      return Fail("live: start ffmpeg: exec: \"" + cfg_.f_fmpeg + "\": " + std::strerror(child_errno));
    }
    pid_ = pid;
    stdin_ = in[1];
    stderr_thread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stderr_.Write(std::string_view(buf, size_t(n)));
      }
      ::close(fd);
    });
    progress_thread_ = std::thread([this, fd = out[0]] { WatchProgress(fd); });
    return Ok();
  }

  // The latest media end in the newest segment of each variant
  // ("v0_000012.ts"); nothing without segments.
  std::optional<double> OutputEnd() const {
    std::map<std::string, std::string> newest;  // variant prefix -> newest segment
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (LiveContentType(name) != "video/mp2t") continue;
      std::string variant = name.substr(0, name.rfind('_'));
      if (std::string& n = newest[variant]; n < name) n = name;
    }
    std::optional<double> end;
    for (const auto& [variant, name] : newest) {
      OpenFile f = OpenRegular(dir_ + "/" + name);
      if (f.fd < 0) continue;
      auto bytes = ReadWhole(f.fd);
      ::close(f.fd);
      if (!bytes) continue;
      if (auto span = SegmentSpan(*bytes)) end = std::max(end.value_or(0), span->end);
    }
    return end;
  }

  // REQUIRES: mu_ held by lk, closed_ or suspended_ set. A write blocked on
  // a full pipe ends when ffmpeg reads or dies; the pipe is closed only when
  // no write can still use its descriptor.
  void DrainWriters(std::unique_lock<std::mutex>& lk) {
    if (!cv_.wait_for(lk, cfg_.exit_wait, [&] { return writing_ == 0; })) {
      kill();
      cv_.wait(lk, [&] { return writing_ == 0; });
    }
  }

  // Ends ffmpeg's input and waits for it (killing it after exit_wait), then
  // for its reader threads. REQUIRES: no write in progress.
  void EndChild() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    bool killed = false;
    if (pid_ > 0) {
      auto deadline = Clock::now() + cfg_.exit_wait;
      for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline && !killed) {
          kill();
          killed = true;
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    } else {
      return;
    }
    if (stderr_thread_.joinable()) stderr_thread_.join();
    if (progress_thread_.joinable()) progress_thread_.join();
    bool failed = killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed && cfg_.logger) {
      std::string err = WIFSIGNALED(status) ? std::string("signal: ") + strsignal(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status));
      cfg_.logger->Warn("live ffmpeg exited", {{"err", err}, {"stderr", LastLine(stderr_.String())}});
    }
  }

 public:
  Result<size_t> Write(std::string_view bytes) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail("write |1: file already closed");
      if (suspended_) return Fail("live: pipeline suspended");
      ++writing_;
    }
    Status st = Ok();
    size_t off = 0;
    if (probe_) {
      head_.append(bytes);
      auto audio = probe_->Feed(bytes);
      if (audio) {
        probe_.reset();
        args_.audio = *audio;
        // The header names the streams to come: one flagged and never
        // coming keeps ffmpeg's demuxer waiting for it.
        if (head_.size() > 4 && head_.starts_with("FLV")) head_[4] = char(*audio ? 0x05 : 0x01);
        st = StartChild();
        if (st) st = WriteAll(head_);
        head_.clear();
      }
      off = bytes.size();
    } else {
      st = WriteAll(bytes);
      if (st) off = bytes.size();
    }
    std::lock_guard lk(mu_);
    if (--writing_ == 0) cv_.notify_all();
    if (!st) return std::unexpected(st.error());
    return off;
  }

 private:
  Status WriteAll(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("write |1: ") + std::strerror(errno));
      off += size_t(n);
    }
    return Ok();
  }

 public:
  Status Close() override {
    bool suspended;
    {
      std::unique_lock lk(mu_);
      if (closed_) return Ok();
      closed_ = true;
      suspended = suspended_;
      DrainWriters(lk);
    }
    EndChild();
    // Ended while waiting for its publisher: the last input's manifest,
    // joined, is the session's last.
    if (dash_ && suspended)
      if (auto last = sync_.Unjoin(); !last.empty())
        if (auto st = WriteFile0600(dir_ + "/manifest.mpd", last); !st && cfg_.logger)
          cfg_.logger->Warn("live: ending manifest failed", {{"err", st.error()}});
    // The session is over: players end instead of waiting at the live edge.
    // ffmpeg never ends them (a killed one could not), so it is done here.
    if (auto st = EndOutput(); !st && cfg_.logger)
      cfg_.logger->Warn("live: ending playlists failed", {{"err", st.error()}});
    // The last pass runs on ffmpeg's finished output; the folder goes after it.
    if (sync_thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      stop_ = true;
      sync_thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    return Ok();
  }

 private:
  void kill() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  // Each media playlist gets its end tag and the manifest becomes static
  // (ffmpeg does the latter itself unless it was killed), written beside
  // them and renamed into place so that a pass never reads half of one.
  Status EndOutput() {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      bool mpd = LiveContentType(name) == "application/dash+xml";
      if (!IsMediaPlaylist(name) && !mpd) continue;
      OpenFile f = OpenRegular(it->path().string());
      if (f.fd < 0) continue;
      auto text = ReadWhole(f.fd);
      ::close(f.fd);
      if (!text) return Fail("read " + name + ": " + text.error().message());
      std::string ended = mpd ? EndedManifest(*text) : EndedPlaylist(*text);
      if (ended == *text) continue;
      std::string tmp = it->path().string() + ".end";
      VOSTREL_TRY(WriteFile0600(tmp, ended));
      if (::rename(tmp.c_str(), it->path().c_str()) != 0) return Fail("rename " + name + ": " + std::strerror(errno));
    }
    if (ec) return Fail("list " + dir_ + ": " + ec.message());
    return Ok();
  }

  // ffmpeg's progress reports on its standard output, read to their end; a
  // stretch below real time is logged (the publisher is slowed down, and
  // viewers fall behind the live edge).
  void WatchProgress(int fd) {
    SpeedWatch watch;
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        auto slow = watch.Line(std::string_view(pending).substr(0, nl), Clock::now());
        if (slow && cfg_.logger)
          cfg_.logger->Warn("live encoder below real time", {{"stream", stream_}, {"speed", *slow}});
      }
      if (pending.size() > 4096) pending.clear();  // no line is that long
    }
    ::close(fd);
  }

  void SyncLoop() {
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in >= 0 && ::inotify_add_watch(in, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(in);
      in = -1;
    }
    auto tick = std::chrono::milliseconds(in >= 0 ? 2000 : 1000);
    auto ctx = Context::Background();
    while (!stop_) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {in, POLLIN, 0}};
      int r = ::poll(fds, in >= 0 ? 2 : 1, int(tick.count()));
      if (stop_) break;
      if (r > 0 && (fds[1].revents & POLLIN)) {
        char buf[8192];
        while (::read(in, buf, sizeof buf) > 0) {
        }
      }
      sync_.Once(ctx);
    }
    if (in >= 0) ::close(in);
    auto [fctx, cancel] = ctx.WithTimeout(cfg_.final_sync);
    sync_.Once(fctx);
    cancel();
    if (cfg_.logger) {
      size_t files = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++files;
      cfg_.logger->Debug("live sync final", {{"tmp_files", int64_t(files)}, {"synced", int64_t(sync_.Synced())}});
    }
  }

  FactoryConfig cfg_;
  std::string dir_;
  bool dash_;
  Syncer sync_;
  Uuid stream_;
  std::atomic<pid_t> pid_{-1};  // read by kill() while a write may start the child
  int stdin_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  CappedBuffer stderr_{4096};
  std::thread stderr_thread_, progress_thread_, sync_thread_;
  ArgsConfig args_;
  bool in_dir_ = false;
  bool probe_input_ = false;
  // Only the writer (one at a time) touches these two.
  std::optional<flv::AudioProbe> probe_;
  std::string head_;
  std::mutex mu_;  // guards closed_, suspended_ and writing_
  std::condition_variable cv_;
  bool closed_ = false;
  bool suspended_ = false;
  int writing_ = 0;
};

}  // namespace

PipelineFactory NewFFmpegFactoryWith(FactoryConfig cfg) {
  // A write into a pipe whose reader died must fail, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  return [cfg = std::move(cfg)](const Context& ctx, const PipelineRequest& r) -> Result<std::unique_ptr<Pipeline>> {
    std::string root = cfg.temp_root.empty() ? fs::temp_directory_path().string() : cfg.temp_root;
    std::string tmpl = root + "/vostrel-live-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Fail(std::string("live: mkdir tmp: ") + std::strerror(errno));
    std::string dir = tmpl;
    ArgsConfig a;
    a.input_format = r.input_format.empty() ? "flv" : r.input_format;
    a.out_dir = dir;
    a.ladder = r.ladder;
    a.encoder = r.encoder;
    a.seg_dur = cfg.seg_dur;
    a.window = cfg.window;
    a.record = r.record;
    a.passthrough = r.passthrough;
    a.audio = r.audio;
    bool dash = cfg.format == "dash";
    if (!dash) {
      if (cfg.drm && cfg.store) {
        auto info = WriteLiveKey(ctx, *cfg.store, dir, r.tenant, r.stream);
        if (!info) {
          std::error_code ec;
          fs::remove_all(dir, ec);
          return Wrap(info.error(), "live: drm key");
        }
        a.key_info_file = *info;
      }
    }
    std::string prefix = storage::LiveKey(r.tenant, r.stream, dash ? "dash" : "hls");
    auto p = std::make_unique<FFmpegPipeline>(cfg, dir, prefix, dash, r.stream);
    if (auto st = p->Launch(std::move(a), dash); !st) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return std::unexpected(st.error());
    }
    return std::unique_ptr<Pipeline>(std::move(p));
  };
}

}  // namespace vostrel::live
