/*
 * Turns text from /proc and os-release, plus the uname and statvfs results, into one Host. Small
 * helpers load a whole file, cut it into lines and blank-separated fields, and parse the numbers;
 * Sample passes each source through them in turn. CPU and network counters only make sense as
 * differences, so Sample gathers them in locals and takes mu_ at the end to compare them with the
 * baselines of the previous call and store the new ones. Percentages and rates thus cover the time
 * since the last call by whichever thread made it.
 */
#include "hostmetrics/hostmetrics.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace vostrel::hostmetrics {

namespace {

// An empty file gives true and an empty out. When the file can't be opened, out keeps its old
// contents, so a caller that reuses its buffer must test the result.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The views point into line, so its text must outlive them. Runs of blanks yield no empty fields:
// "cpu  10 20" gives "cpu", "10", "20".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void EachLine(std::string_view text, F f) {
  // A trailing newline adds no empty last line: "a\nb\n" calls f for "a" and "b" only.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole of s must be digits: "12kB" or an overflowing number gives false. v may have been
// changed even then, so use it only on true.
bool ToU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the leading number and ignores what follows it; text with no number, or one out of range,
// makes stod throw and counts as 0.
double ToDouble(std::string_view s) {
  try {
    return std::stod(std::string(s));
  } catch (...) {
    return 0;
  }
}

std::string Unquote(std::string_view v) {
  // The size test keeps a lone quote character from being taken for both ends of a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The distribution and its version from os-release ("debian 12").
std::string PlatformName(const std::string& path) {
  std::string text, id, version;
  if (!ReadFile(path, text)) return "";
  EachLine(text, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    // The whole key is compared, so VERSION_ID is not mistaken for ID. If a key repeats, the last
    // line wins.
    auto key = line.substr(0, eq);
    if (key == "ID") id = Unquote(line.substr(eq + 1));
    if (key == "VERSION_ID") version = Unquote(line.substr(eq + 1));
  });
  if (id.empty()) return "";
  return version.empty() ? id : id + " " + version;
}

}  // namespace

Sampler::Sampler(std::string disk_path, Sources src)
    : disk_path_(disk_path.empty() ? "/" : std::move(disk_path)), src_(std::move(src)) {}

Host Sampler::Sample(const Context&) {
  Host h;
  h.sampled_at = Now();
  std::string text;

  struct utsname u {};
  if (uname(&u) == 0) {
    h.os = u.sysname;
    // tolower is undefined for negative char values, hence the unsigned char cast.
    for (auto& c : h.os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  h.platform = PlatformName(src_.os_release);
  if (ReadFile(src_.proc + "/uptime", text)) {
    auto f = Fields(text);
    if (!f.empty()) h.uptime_secs = static_cast<uint64_t>(ToDouble(f[0]));
  }

  // CPU: the "cpu" line of /proc/stat gives jiffies per state; idle and
  // iowait are the idle ones. cpuN lines count the logical CPUs.
  uint64_t busy = 0, total = 0;
  bool have_cpu = false;
  if (ReadFile(src_.proc + "/stat", text)) {
    EachLine(text, [&](std::string_view line) {
      auto f = Fields(line);
      if (f.empty() || f[0].substr(0, 3) != "cpu") return;
      if (f[0] != "cpu") {
        ++h.cpu_cores;
        return;
      }
      // user nice system idle iowait irq softirq steal (guest time is in user).
      for (size_t i = 1; i < f.size() && i <= 8; ++i) {
        uint64_t v = 0;
        if (!ToU64(f[i], v)) continue;
        total += v;
        // Idle and iowait count towards total only: "cpu 100 0 50 800 50" gives total 1000 and
        // busy 150.
        if (i != 4 && i != 5) busy += v;
      }
      have_cpu = total > 0;
    });
  }
  if (ReadFile(src_.proc + "/loadavg", text)) {
    auto f = Fields(text);
    if (!f.empty()) h.load1 = ToDouble(f[0]);
  }
  if (ReadFile(src_.proc + "/meminfo", text)) {
    uint64_t avail = 0;
    bool have_avail = false;
    uint64_t free = 0, buffers = 0, cached = 0;
    EachLine(text, [&](std::string_view line) {
      auto f = Fields(line);
      if (f.size() < 2) return;
      uint64_t kb = 0;
      if (!ToU64(f[1], kb)) return;
      if (f[0] == "MemTotal:") h.mem_total = kb * 1024;
      if (f[0] == "MemAvailable:") avail = kb * 1024, have_avail = true;
      if (f[0] == "MemFree:") free = kb * 1024;
      if (f[0] == "Buffers:") buffers = kb * 1024;
      if (f[0] == "Cached:") cached = kb * 1024;
    });
    // Without a MemAvailable line, free memory plus buffers and page cache serves as the estimate.
    uint64_t unused = have_avail ? avail : free + buffers + cached;
    // The comparison prevents unsigned wrap-around, for instance when MemTotal was not read.
    h.mem_used = h.mem_total > unused ? h.mem_total - unused : 0;
  }
  struct statvfs vs {};
  if (statvfs(disk_path_.c_str(), &vs) == 0) {
    // f_blocks and f_bfree are counted in units of f_frsize, not f_bsize.
    h.disk_total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    h.disk_used = static_cast<uint64_t>(vs.f_blocks - vs.f_bfree) * vs.f_frsize;
  }

  // Network: every interface of /proc/net/dev summed into one pair.
  uint64_t rx = 0, tx = 0;
  int ifaces = 0;
  if (ReadFile(src_.proc + "/net/dev", text)) {
    EachLine(text, [&](std::string_view line) {
      // Splitting at the colon works even when no blank follows the name, as in "eth0:123", and
      // skips the heading lines. After it, field 0 is bytes received and field 8 bytes sent.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      auto f = Fields(line.substr(colon + 1));
      uint64_t r = 0, t = 0;
      if (f.size() < 9 || !ToU64(f[0], r) || !ToU64(f[8], t)) return;
      rx += r;
      tx += t;
      ++ifaces;
    });
  }

  std::lock_guard lock(mu_);
  if (have_cpu) {
    // Against the previous sample; the first one reads the whole time since boot.
    uint64_t dt = total - prev_total_, db = busy - prev_busy_;
    // A counter below its baseline would wrap in the subtraction, so the whole reading is used
    // instead. Normally, going from 1000/150 to 1200/200 (total/busy) gives dt 200, db 50 and 25
    // percent.
    if (total < prev_total_ || busy < prev_busy_) dt = total, db = busy;
    if (dt > 0) h.cpu_percent = 100.0 * static_cast<double>(db) / static_cast<double>(dt);
    prev_total_ = total;
    prev_busy_ = busy;
  }
  if (ifaces > 0) {
    if (have_net_) {
      double secs = std::chrono::duration<double>(h.sampled_at - prev_at_).count();
      if (secs > 0) {
        // A counter that went backwards leaves its rate at 0 for this sample; the baseline below
        // still moves, so the next one recovers.
        if (rx >= prev_rx_) h.net_rx_bytes_s = static_cast<double>(rx - prev_rx_) / secs;
        if (tx >= prev_tx_) h.net_tx_bytes_s = static_cast<double>(tx - prev_tx_) / secs;
      }
    }
    prev_rx_ = rx;
    prev_tx_ = tx;
    prev_at_ = h.sampled_at;
    have_net_ = true;
  }
  return h;
}

}  // namespace vostrel::hostmetrics
