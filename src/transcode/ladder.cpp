/*
 * Turns a description of quality rungs into encoder arguments, file names and JSON. Rungs come
 * from a preset or from parsed JSON, and the codec questions about them go through CodecList, so a
 * rung without a valid codec counts as H.264. EncodeFor picks CRF or bitrate for one rung and
 * codec, and OutputArgs writes that choice as ffmpeg options for the chosen Encoder. Bitrates are
 * kept as text such as "4000k"; DoubleBitrate parses one to size the rate buffer. The functions
 * share no changing state, but ResolvePackagerBin depends on the environment and the file system.
 */
#include "transcode/ladder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "wire/json.h"

namespace vostrel::transcode {

bool ValidCodec(std::string_view c) { return c == "h264" || c == "av1"; }

// Unknown names are dropped, while order and duplicates stay as given. The result is never empty:
// {"vp9"} and {} both give {"h264"}.
std::vector<Codec> Rendition::CodecList() const {
  std::vector<Codec> out;
  for (auto& c : codecs)
    if (ValidCodec(c)) out.push_back(c);
  if (out.empty()) out.push_back("h264");
  return out;
}

bool Rendition::HasCodec(std::string_view c) const {
  auto l = CodecList();
  return std::find(l.begin(), l.end(), c) != l.end();
}

// The mode "bitrate" leaves crf at 0, which OutputArgs reads as CRF off. Any other mode, the empty
// one included, selects CRF, and video_bitrate is then ignored.
RungEncode Rendition::EncodeFor(std::string_view codec) const {
  RungEncode e;
  if (quality_mode == "bitrate") {
    e.bitrate = video_bitrate;
    return e;
  }
  auto it = crf.find(std::string(codec));
  // A stored 0 is treated like a missing entry, so both fall back to the codec's default of 30 for
  // AV1 or 21 otherwise.
  int v = it == crf.end() ? 0 : it->second;
  e.crf = v != 0 ? v : (codec == "av1" ? 30 : 21);
  e.max_bitrate = max_bitrate;
  return e;
}

// Narrows each rung to the allowed codecs and keeps the rung order. With {"av1"} allowed, a rung
// of {"h264", "av1"} stays with AV1 alone and a rung of {"h264"} is dropped.
std::vector<Rendition> Ladder::RestrictCodecs(const std::vector<Codec>& allowed) const {
  std::set<std::string> ok(allowed.begin(), allowed.end());
  std::vector<Rendition> out;
  for (auto& r : renditions) {
    std::vector<std::string> kept;
    for (auto& c : r.CodecList())
      if (ok.count(c)) kept.push_back(c);
    // The rung must go, not stay with an empty list: CodecList would turn that list into H.264,
    // the very codec that was not allowed.
    if (kept.empty()) continue;
    Rendition copy = r;
    copy.codecs = kept;
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<Codec> Ladder::CodecsUsed() const {
  // A set, reported in the fixed order h264 then av1 whatever the rung order.
  bool h264 = false, av1 = false;
  for (auto& r : renditions)
    for (auto& c : r.CodecList()) {
      if (c == "h264") h264 = true;
      if (c == "av1") av1 = true;
    }
  std::vector<Codec> out;
  if (h264) out.push_back("h264");
  if (av1) out.push_back("av1");
  return out;
}

// Rungs are ordered from the lowest height up. LadderForPreset relies on this when it takes the
// first one for the audio preset.
std::vector<Rendition> DefaultLadder() {
  auto rung = [](const char* n, int h, int crf, const char* maxr, const char* ab) {
    Rendition r;
    r.name = n;
    r.height = h;
    r.codecs = {"h264"};
    r.quality_mode = "crf";
    r.crf = {{"h264", crf}};
    r.max_bitrate = maxr;
    r.audio_bitrate = ab;
    return r;
  };
  return {rung("360p", 360, 23, "1200k", "96k"), rung("480p", 480, 22, "2000k", "128k"),
          rung("720p", 720, 21, "4000k", "128k"), rung("1080p", 1080, 21, "6000k", "192k")};
}

std::vector<Preset> Presets() {
  return {
      {"default", "Adaptive (full)", "360p \u00b7 480p \u00b7 720p \u00b7 1080p adaptive ladder"},
      {"pertitle", "Per-title (smart)",
       "content-aware: analyzes the source and tunes bitrates (saves bandwidth on simple video)"},
      {"1080p", "Up to 1080p", "360p \u2192 1080p (same as adaptive, capped at 1080p)"},
      {"720p", "Up to 720p", "360p \u00b7 480p \u00b7 720p - lighter bandwidth/storage"},
      {"480p", "Up to 480p", "360p \u00b7 480p - mobile / low-bandwidth"},
      {"audio", "Audio only", "single low-res rendition (audio-first)"},
  };
}

// The empty id is valid because LadderForPreset maps it to the full ladder. Ids added to Presets
// must be handled there too, or they pass this check and then fail as unknown.
bool IsValidPreset(std::string_view id) {
  if (id.empty()) return true;
  for (auto& p : Presets())
    if (p.id == id) return true;
  return false;
}

namespace {
// Go's %q for the error text.
std::string Quote(std::string_view s) {
  static constexpr char kH[] = "0123456789abcdef";
  std::string o = "\"";
  // Works byte by byte, so the bytes of a UTF-8 character pass through unchanged. A control byte
  // without a short form becomes two hex digits, for example 27 becomes \x1b.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else if (c == '\r') o += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      o += "\\x";
      o += kH[c >> 4];
      o += kH[c & 15];
    } else o += static_cast<char>(c);
  }
  return o + "\"";
}
}  // namespace

Result<std::vector<Rendition>> LadderForPreset(std::string_view id) {
  auto d = DefaultLadder();
  // The "pertitle" preset starts from the same rungs as the default; nothing is analysed at this
  // point.
  if (id.empty() || id == "default" || id == "pertitle" || id == "1080p") return d;
  auto upto = [&](int h) {
    std::vector<Rendition> out;
    for (auto& r : d)
      if (r.height <= h) out.push_back(r);
    return out;
  };
  if (id == "720p") return upto(720);
  if (id == "480p") return upto(480);
  if (id == "audio") return std::vector<Rendition>{d[0]};
  return Fail("transcode: unknown preset " + Quote(id));
}

// These options set up the hardware device and come before the input on the command line. For qsv
// the device gets the name "hw", and the second option hands that same name to the filters, so
// both must change together.
std::vector<std::string> Encoder::GlobalArgs() const {
  if (kind == "qsv") return {"-init_hw_device", "qsv=hw", "-filter_hw_device", "hw"};
  if (kind == "vaapi") return {"-vaapi_device", device.empty() ? "/dev/dri/renderD128" : device};
  return {};
}

// Filters that move frames into GPU memory ahead of the scaler. An empty string means that frames
// stay in system memory, which suits the plain scale filter used for cpu and nvenc.
std::string Encoder::UploadPrefix() const {
  if (kind == "qsv") return "hwupload=extra_hw_frames=64";
  if (kind == "vaapi") return "format=nv12,hwupload";
  return "";
}

// In ffmpeg's scale filter a width of -2 keeps the aspect ratio and rounds to an even number,
// which 4:2:0 video needs. The cpu filter for 720 is "scale=-2:720".
std::string ScaleFilterFor(std::string_view kind, int h) {
  std::string name = kind == "qsv" ? "scale_qsv" : kind == "vaapi" ? "scale_vaapi" : "scale";
  return name + "=-2:" + std::to_string(h);
}

std::string Encoder::ScaleFilter(int h) const { return ScaleFilterFor(kind, h); }

// The index becomes part of each option name, as in "-preset:v:1", so that the option reaches one
// output stream only.
std::vector<std::string> Encoder::ExtraVideoArgs(std::string_view index) const {
  std::string i(index);
  if (kind == "qsv") return {"-preset:v:" + i, "medium"};
  if (kind == "nvenc") return {"-preset:v:" + i, "p4"};
  // Live encodes must keep up with the publisher: libx264's default preset
  // runs below real time for a two-rung ladder on a few cores, and
  // "veryfast" barely above it on a busy host.
  if (kind == "cpu" && codec == "libx264") return {"-preset:v:" + i, "superfast", "-tune:v:" + i, "zerolatency"};
  return {};
}

std::vector<std::string> OutputArgs(std::string_view codec, const Encoder& enc, std::string_view index,
                                    const RungEncode& s) {
  std::string i(index);
  std::vector<std::string> a = {"-c:v:" + i, enc.codec};
  // A positive CRF takes precedence over a bitrate, and with neither set no rate option is
  // written. The optional cap brings a buffer of twice its size: a max_bitrate of "4000k" gives a
  // bufsize of "8000k".
  if (s.crf > 0) {
    a.insert(a.end(), {"-crf:v:" + i, std::to_string(s.crf)});
    if (!s.max_bitrate.empty())
      a.insert(a.end(), {"-maxrate:v:" + i, s.max_bitrate, "-bufsize:v:" + i, DoubleBitrate(s.max_bitrate)});
  } else if (!s.bitrate.empty()) {
    a.insert(a.end(), {"-b:v:" + i, s.bitrate});
  }
  if (codec == "av1") {
    if (enc.kind == "cpu") a.insert(a.end(), {"-preset:v:" + i, "6", "-svtav1-params", "tune=0:scd=1"});
    else a.insert(a.end(), {"-preset:v:" + i, "p4"});
  } else {
    a.insert(a.end(), {"-preset:v:" + i, enc.kind == "cpu" ? "veryfast" : "p4"});
  }
  return a;
}

// Builds the codec string for a stream from its height alone. In H.264, 720 gives "avc1.640028"
// and 2160 gives "avc1.640033"; the switch comes just above 1080.
std::string CodecsTag(std::string_view codec, int height) {
  if (codec == "av1") return std::string("av01.0.") + (height <= 1080 ? "08" : "12") + "M.08";
  return std::string("avc1.6400") + (height <= 1080 ? "28" : "33");
}

// Lowercases the name and puts one dash for each code point outside a-z, 0-9, dot, underscore and
// dash. Dashes at both ends are then cut, so "HD 1080p!" becomes "hd-1080p.mp4". Slashes are
// replaced as well, so the result is a single path component.
std::string RenditionMP4FileName(std::string_view name) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte counts as one replaced character
      cp = 0xFFFD;
      n = 1;
    }
    cp = utf8proc_tolower(cp);
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' || cp == '_' || cp == '-')
      out.push_back(static_cast<char>(cp));
    else out.push_back('-');
    p += n;
    left -= n;
  }
  size_t b = out.find_first_not_of('-');
  // An empty name, or one that left nothing but dashes, gets a fixed name.
  if (b == std::string::npos) return "rendition.mp4";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1) + ".mp4";
}

std::string ResolvePackagerBin() {
  const char* env = std::getenv("VOSTREL_PACKAGER_BIN");
  // A value from the environment is returned as it is, without a check that the file exists. An
  // empty value counts as unset.
  if (env && *env) return env;
  const char* path = std::getenv("PATH");
  std::string_view ps(path ? path : "");
  size_t start = 0;
  while (path && start <= ps.size()) {
    size_t end = ps.find(':', start);
    if (end == std::string_view::npos) end = ps.size();
    std::string dir(ps.substr(start, end - start));
    // An empty PATH element means the current directory by Unix custom.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/packager";
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  // A release installs the packager beside the programs (/opt/vostrel/bin),
  // a folder that no service's PATH names.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string cand(self, static_cast<size_t>(n));
  cand = cand.substr(0, cand.rfind('/') + 1) + "packager";
  struct stat st;
  // access with X_OK also succeeds for a directory that may be searched, hence the test for a
  // regular file. An empty result tells the caller that no packager was found.
  return ::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0 ? cand : "";
}

// Reads a whole number with an optional sign and one optional trailing "k", which does not change
// the value: "4000k" and "4000" both give 4000. Other text, such as "2M" or "1.5k", gives 0, so 0
// also stands for unreadable.
int64_t ParseKbps(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.back() == 'k') s.remove_suffix(1);
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
    // Checked before the multiplication, because signed overflow is undefined. Up to this limit v
    // * 10 + 9 still fits in 64 bits.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Text that ParseKbps cannot read, or a value not above zero, comes back unchanged, so "6M" stays
// "6M".
std::string DoubleBitrate(std::string_view s) {
  int64_t k = ParseKbps(s);
  if (k > 0) return std::to_string(2 * k) + "k";
  return std::string(s);
}

namespace {
std::string Jstr(std::string_view s) { return wire::QuoteJson(s); }

Result<Rendition> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("transcode: rendition is not a JSON object");
  Rendition r;
  // A missing or null key leaves the field at its default and is no error; a value of another type
  // is. The other fields below follow the same rule.
  auto str = [&](const char* k, std::string& out) -> Status {
    if (!j.contains(k) || j[k].is_null()) return Ok();
    if (!j[k].is_string()) return Fail(std::string("transcode: rendition ") + k + " must be a string");
    out = j[k].get<std::string>();
    return Ok();
  };
  VOSTREL_TRY(str("name", r.name));
  if (j.contains("height") && !j["height"].is_null()) {
    if (!j["height"].is_number_integer()) return Fail("transcode: rendition height must be an integer");
    auto h = j["height"].get<int64_t>();
    // The range is checked on the 64-bit value, since after the cast to int an excess could no
    // longer be seen.
    if (h < INT32_MIN || h > INT32_MAX) return Fail("transcode: rendition height out of range");
    r.height = static_cast<int>(h);
  }
  if (j.contains("codecs") && !j["codecs"].is_null()) {
    if (!j["codecs"].is_array()) return Fail("transcode: rendition codecs must be a list");
    for (auto& c : j["codecs"]) {
      if (!c.is_string()) return Fail("transcode: rendition codecs must be strings");
      // Codec names are stored unchecked; CodecList filters out unknown ones when the rung is
      // used.
      r.codecs.push_back(c.get<std::string>());
    }
  }
  VOSTREL_TRY(str("quality_mode", r.quality_mode));
  if (j.contains("crf") && !j["crf"].is_null()) {
    if (!j["crf"].is_object()) return Fail("transcode: rendition crf must be an object");
    for (auto& [k, v] : j["crf"].items()) {
      if (!v.is_number_integer()) return Fail("transcode: rendition crf values must be integers");
      r.crf[k] = static_cast<int>(v.get<int64_t>());
    }
  }
  VOSTREL_TRY(str("max_bitrate", r.max_bitrate));
  VOSTREL_TRY(str("video_bitrate", r.video_bitrate));
  VOSTREL_TRY(str("audio_bitrate", r.audio_bitrate));
  return r;
}
}  // namespace

// The keys name, height, video_bitrate and audio_bitrate are written even when empty; the others
// are left out when empty. The order is fixed by the code, and the crf keys come sorted from the
// map, so equal rungs give equal text.
std::string RenditionJSON(const Rendition& r) {
  std::string o = "{\"name\":" + Jstr(r.name) + ",\"height\":" + std::to_string(r.height);
  if (!r.codecs.empty()) {
    o += ",\"codecs\":[";
    for (size_t i = 0; i < r.codecs.size(); ++i) o += (i ? "," : "") + Jstr(r.codecs[i]);
    o += "]";
  }
  if (!r.quality_mode.empty()) o += ",\"quality_mode\":" + Jstr(r.quality_mode);
  if (!r.crf.empty()) {
    o += ",\"crf\":{";
    bool first = true;
    for (auto& [k, v] : r.crf) {
      o += (first ? "" : ",") + Jstr(k) + ":" + std::to_string(v);
      first = false;
    }
    o += "}";
  }
  if (!r.max_bitrate.empty()) o += ",\"max_bitrate\":" + Jstr(r.max_bitrate);
  o += ",\"video_bitrate\":" + Jstr(r.video_bitrate) + ",\"audio_bitrate\":" + Jstr(r.audio_bitrate) + "}";
  return o;
}

std::string RenditionsJSON(const std::vector<Rendition>& rs) {
  std::string o = "[";
  for (size_t i = 0; i < rs.size(); ++i) o += (i ? "," : "") + RenditionJSON(rs[i]);
  return o + "]";
}

Result<Rendition> ParseRendition(std::string_view json) {
  // The JSON library reports bad syntax by throwing. The exception is caught here and becomes an
  // ordinary error for the caller.
  try {
    return FromJson(nlohmann::json::parse(json));
  } catch (const std::exception& e) {
    return Fail(std::string("transcode: parse rendition: ") + e.what());
  }
}

Result<std::vector<Rendition>> ParseRenditions(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    return Fail(std::string("transcode: parse renditions: ") + e.what());
  }
  // A JSON null counts as an empty list, not as an error.
  if (j.is_null()) return std::vector<Rendition>{};
  if (!j.is_array()) return Fail("transcode: renditions must be a list");
  std::vector<Rendition> out;
  for (auto& e : j) {
    // The first bad rung fails the whole list, so a caller never gets part of a ladder.
    VOSTREL_ASSIGN(auto r, FromJson(e));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vostrel::transcode
