/*
 * Runs ffprobe on a file and turns its JSON into a ProbeResult. Probe starts the process and sorts
 * its failures; on a zero exit the output goes to ParseProbeJSON, which treats absent or mistyped
 * fields as empty or zero and fails only when the text is not a JSON object. On a non-zero exit
 * Reason condenses the error output into the message.
 */
#include "probe/probe.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "proc/proc.h"

namespace vostrel::probe {
namespace {

std::string Text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
int Int(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// "30000/1001" as a number; 0 for "0/0" or anything else.
double Rate(const std::string& s) {
  // For "30000/1001" the numerator must end exactly at the slash and the denominator at the end of
  // the text, giving about 29.97.
  size_t slash = s.find('/');
  if (slash == std::string::npos) return 0;
  char* end = nullptr;
  double num = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + slash) return 0;
  double den = std::strtod(s.c_str() + slash + 1, &end);
  // The negated comparisons also refuse NaN, which a plain "den <= 0" would let through.
  if (*end != 0 || !(den > 0) || !(num > 0)) return 0;
  return num / den;
}

// ffprobe's error lines as a tenant can read them: without the "[demuxer @
// 0x...]" context, the local path (a scratch file's name says nothing) and
// repeats, at most 300 bytes.
std::string Reason(std::string_view err, const std::string& path) {
  std::vector<std::string> lines;
  std::string tail;  // "<path>: <what>": only when nothing else was said
  while (!err.empty()) {
    size_t nl = err.find('\n');
    std::string_view line = err.substr(0, nl);
    err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
    // Takes off several contexts in a row: "[mov @ 0x1] [h264 @ 0x2] bad" becomes "bad". A bracket
    // without " @ " inside, such as "[x] y", belongs to the message and stays.
    while (line.starts_with("[")) {
      size_t close = line.find("] ");
      if (close == std::string_view::npos || line.substr(0, close).find(" @ ") == std::string_view::npos) break;
      line = line.substr(close + 2);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Kept aside, since this line mostly repeats the cause at the end; a later one replaces an
    // earlier one.
    if (line.starts_with(path + ": ")) {
      tail = std::string(line.substr(path.size() + 2));
      continue;
    }
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.emplace_back(line);
  }
  if (lines.empty() && !tail.empty()) lines.push_back(tail);
  std::string out;
  for (auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  // 297 bytes and the three dots make exactly 300.
  if (out.size() > 300) out = out.substr(0, 297) + "...";
  return out;
}

}  // namespace

Result<ProbeResult> ParseProbeJSON(std::string json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Fail("probe: parse json: invalid JSON");
  if (!doc.is_object()) return Fail("probe: parse json: not an object");
  ProbeResult r;
  if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
    std::string d = Text(*f, "duration");
    char* end = nullptr;
    double v = d.empty() ? 0 : std::strtod(d.c_str(), &end);
    // The whole text must be a number: "N/A" stops strtod at its first character and gives 0. An
    // empty text leaves end null and gives 0 as well.
    r.duration = (end && *end == 0) ? v : 0;
    std::string s = Text(*f, "size");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    r.size = (ec == std::errc() && p == s.data() + s.size()) ? n : 0;
    r.format_name = Text(*f, "format_name");
  }
  if (auto st = doc.find("streams"); st != doc.end() && st->is_array()) {
    int audio = 0;
    for (const auto& s : *st) {
      if (!s.is_object()) continue;
      std::string type = Text(s, "codec_type");
      if (type == "video") {
        // An empty codec means that no video stream has been taken yet, so later video streams do
        // not overwrite the first one's size and rate.
        if (r.video_codec.empty()) {
          r.video_codec = Text(s, "codec_name");
          r.width = Int(s, "width");
          r.height = Int(s, "height");
          r.frame_rate = Rate(Text(s, "avg_frame_rate"));
          // An average rate of "0/0" comes back as 0, and r_frame_rate is tried instead.
          if (r.frame_rate <= 0) r.frame_rate = Rate(Text(s, "r_frame_rate"));
        }
      } else if (type == "audio") {
        AudioStream a;
        // Counts audio streams alone: in a file with video, audio, audio the two get 0 and 1, not
        // 1 and 2.
        a.index = audio++;
        a.codec = Text(s, "codec_name");
        a.channels = Int(s, "channels");
        if (auto t = s.find("tags"); t != s.end() && t->is_object()) {
          a.language = Text(*t, "language");
          a.title = Text(*t, "title");
        }
        if (r.audio_codec.empty()) r.audio_codec = a.codec;
        r.audio_streams.push_back(std::move(a));
      }
    }
  }
  // Moved only now, after parsing has read the text; doc holds its own copies of the values.
  r.raw = std::move(json);
  return r;
}

Result<ProbeResult> Probe(const Context& ctx, const std::string& path) {
  proc::Options o;
  o.die_with_parent = true;
  auto ex = proc::Run(ctx,
                      {"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-print_format", "json", "-show_format",
                       "-show_streams", "--", path},
                      o);
  if (!ex) return Wrap(ex.error(), "probe: ffprobe failed");
  if (ex->code != 0) {
    // A signal says nothing about the file, so this error does not get the kind kRefused. Code 137
    // is reported as signal 9.
    if (ex->signaled) return Fail("probe: ffprobe failed: signal: " + std::to_string(ex->code - 128));
    std::string why = "probe: ffprobe failed: exit status " + std::to_string(ex->code);
    if (auto reason = Reason(ex->err, path); !reason.empty()) why += ": " + reason;
    return Fail(why, &kRefused);
  }
  auto r = ParseProbeJSON(std::move(ex->out));
  if (!r) return Fail(r.error().set_kind(&kRefused));
  return r;
}

}  // namespace vostrel::probe
