/*
 * Turns command-line arguments into an Options value, stopping with an error at the first thing it
 * does not accept. ParseArgs sends arguments without a leading "--" to ParseDescriptor and handles
 * the flags itself. Rules that link several flags or outputs are checked after the loop, so
 * arguments may come in any order. CheckOutputPath screens output paths from both sources, and
 * SegmentPath later fills in the segment template accepted here.
 */
#include "cmaf/options.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/strings.h"

namespace vostrel::cmaf {

namespace {

// Keeps empty fields: "a,,b" gives three and an empty string gives one. A stray comma in a
// descriptor therefore shows up as a field without "=" and is refused.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Fields may come in any order, each at most once. There is no escape for a comma, so values
// cannot contain one.
Result<StreamDescriptor> ParseDescriptor(const std::string& text) {
  StreamDescriptor d;
  std::set<std::string> seen;
  bool have_kind = false;
  for (const std::string& field : Split(text, ',')) {
    size_t eq = field.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("bad stream descriptor field \"" + field + "\"");
    // Only the first "=" separates, so "in=a=b.mp4" yields the value "a=b.mp4".
    std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if (!seen.insert(k).second) return Fail("stream descriptor field \"" + k + "\" given twice");
    if (k == "in") {
      d.in = v;
    } else if (k == "stream") {
      if (v == "video") {
        d.kind = StreamKind::kVideo;
      } else if (v == "audio") {
        d.kind = StreamKind::kAudio;
      } else {
        return Fail("unsupported stream selector \"" + v + "\" (want video or audio)");
      }
      have_kind = true;
    } else if (k == "init_segment") {
      d.init_segment = v;
    } else if (k == "segment_template") {
      d.segment_template = v;
    } else if (k == "playlist_name") {
      d.playlist_name = v;
    } else if (k == "hls_group_id") {
      d.hls_group_id = v;
    } else if (k == "hls_name") {
      d.hls_name = v;
    } else if (k == "language") {
      // The same form that PackedLanguage in the MP4 writer can store; there, anything else would
      // silently become "und".
      bool ok = v.size() == 3;
      for (char c : v) ok = ok && c >= 'a' && c <= 'z';
      if (!ok) return Fail("language must be three lower-case letters (ISO 639-2)");
      d.language = v;
    } else {
      return Fail("unknown stream descriptor field \"" + k + "\"");
    }
  }
  // Testing for empty values catches both a missing field and one given as "in=". The stream kind
  // has no empty value to test, hence have_kind.
  if (d.in.empty()) return Fail("stream descriptor without in=");
  if (!have_kind) return Fail("stream descriptor without stream=");
  if (d.init_segment.empty()) return Fail("stream descriptor without init_segment=");
  if (d.segment_template.empty()) return Fail("stream descriptor without segment_template=");
  if (d.playlist_name.empty()) return Fail("stream descriptor without playlist_name=");
  VOSTREL_TRY(CheckOutputPath("init_segment", d.init_segment));
  VOSTREL_TRY(CheckOutputPath("segment_template", d.segment_template));
  VOSTREL_TRY(CheckOutputPath("playlist_name", d.playlist_name));
  // Only $Number$ is substituted; any other template variable is refused.
  std::string rest = d.segment_template;
  // Without the number all segments of the stream would get the same path.
  size_t at = rest.find("$Number$");
  if (at == std::string::npos) return Fail("segment_template must contain $Number$");
  while ((at = rest.find("$Number$")) != std::string::npos) rest.erase(at, 8);
  // With each $Number$ taken out, a remaining "$" means another variable or a stray sign:
  // "v/$Time$.m4s" is refused, while "v/$Number$.m4s" leaves "v/.m4s" and passes.
  if (rest.find('$') != std::string::npos) return Fail("segment_template may use only $Number$");
  // Both values are placed between quotes in an EXT-X-MEDIA line of the master playlist, where a
  // quote would end the attribute and a line break would end the tag.
  if (d.hls_name.find('"') != std::string::npos || d.hls_group_id.find('"') != std::string::npos ||
      d.hls_name.find('\n') != std::string::npos || d.hls_group_id.find('\n') != std::string::npos)
    return Fail("hls_name and hls_group_id may not hold quotes or line breaks");
  return d;
}

}  // namespace

// The length is checked before decoding, so 32 digits give exactly the 16 bytes that the array
// holds. The message names the field but not the value, which may be a key.
Result<std::array<uint8_t, 16>> ParseHex16(const std::string& what, const std::string& hex) {
  auto bytes = hex.size() == 32 ? DecodeHex(hex) : std::nullopt;
  if (!bytes) return Fail(what + " must be 32 hexadecimal digits");
  std::array<uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Judges the text alone and does not look at the file system. Empty, absolute and directory paths
// are refused.
Status CheckOutputPath(const std::string& what, const std::string& path) {
  if (path.empty()) return Fail(what + " is empty");
  if (path[0] == '/' || path[0] == '\\') return Fail(what + " must be a relative path: \"" + path + "\"");
  for (const std::string& part : Split(path, '/')) {
    // Only a whole ".." part is refused, so "a..b" is a valid name. Backslashes are barred because
    // some platforms treat them as separators, and a zero byte because it would cut the name short
    // in C file calls.
    if (part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos)
      return Fail(what + " must stay inside the working directory: \"" + path + "\"");
  }
  if (path.back() == '/') return Fail(what + " names a directory: \"" + path + "\"");
  return Ok();
}

// Replaces every occurrence and adds no leading zeros: "v/$Number$.m4s" with 7 gives "v/7.m4s".
// The loop ends because the digits put in contain no "$".
std::string SegmentPath(const std::string& tmpl, uint32_t number) {
  std::string out = tmpl, num = std::to_string(number);
  size_t at;
  while ((at = out.find("$Number$")) != std::string::npos) out.replace(at, 8, num);
  return out;
}

Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  bool raw_key = false, have_keys = false, have_scheme = false, have_duration = false, have_type = false;
  bool have_master = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (a.rfind("--", 0) != 0) {
      if (a.find('=') == std::string::npos) return Fail("unexpected argument \"" + a + "\"");
      auto d = ParseDescriptor(a);
      if (!d) return Wrap(d.error(), "stream descriptor \"" + a + "\"");
      o.streams.push_back(std::move(*d));
      continue;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    // Accepts both "--name=value" and "--name value". Cutting at the first "=" leaves a --keys
    // value whole, although it has "=" signs of its own.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    // Handled before the flags that take values, or it would swallow the next argument.
    if (name == "enable_raw_key_encryption") {
      if (inline_value) return Fail("--enable_raw_key_encryption takes no value");
      raw_key = true;
      continue;
    }
    static const std::set<std::string> kValued = {"keys", "protection_scheme", "segment_duration",
                                                  "hls_master_playlist_output", "hls_playlist_type"};
    // Unknown names are refused before a value is looked for, so the error points at the flag
    // itself.
    if (!kValued.count(name)) return Fail("unsupported flag \"--" + name + "\"");
    if (!inline_value) {
      if (i + 1 >= args.size()) return Fail("flag --" + name + " needs a value");
      // Moves the loop index past the value, so that it is not parsed again as an argument. The
      // next argument is taken whatever it looks like, even with a leading "--".
      value = args[++i];
    }
    if (name == "keys") {
      if (have_keys) return Fail("--keys given twice");
      have_keys = true;
      bool have_id = false, have_key = false;
      std::set<std::string> seen;
      // Fields are separated by colons, in any order; key_id and key are both required, the label
      // is optional.
      for (const std::string& part : Split(value, ':')) {
        size_t eq = part.find('=');
        if (eq == std::string::npos) return Fail("bad --keys entry \"" + part + "\"");
        std::string k = part.substr(0, eq), v = part.substr(eq + 1);
        if (!seen.insert(k).second) return Fail("--keys field \"" + k + "\" given twice");
        if (k == "label") {
          if (!v.empty()) return Fail("--keys supports only the empty label");
        } else if (k == "key_id") {
          VOSTREL_ASSIGN(o.key_id, ParseHex16("--keys key_id", v));
          have_id = true;
        } else if (k == "key") {
          VOSTREL_ASSIGN(o.key, ParseHex16("--keys key", v));
          have_key = true;
        } else {
          return Fail("unsupported --keys field \"" + k + "\"");
        }
      }
      if (!have_id || !have_key) return Fail("--keys needs key_id= and key=");
    } else if (name == "protection_scheme") {
      if (value != "cbcs") return Fail("unsupported protection scheme \"" + value + "\" (only cbcs)");
      have_scheme = true;
    } else if (name == "segment_duration") {
      double d = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
      // The whole text must be consumed, so "6s" fails because parsing stops at the "s".
      // from_chars also accepts "inf" and "nan", which isfinite rules out. The valid range is
      // above 0 and up to 3600 seconds.
      if (ec != std::errc() || p != value.data() + value.size() || !std::isfinite(d) || d <= 0 || d > 3600)
        return Fail("bad --segment_duration \"" + value + "\"");
      o.segment_duration = d;
      have_duration = true;
    } else if (name == "hls_master_playlist_output") {
      if (have_master) return Fail("--hls_master_playlist_output given twice");
      VOSTREL_TRY(CheckOutputPath("--hls_master_playlist_output", value));
      o.master_playlist = value;
      have_master = true;
    } else if (name == "hls_playlist_type") {
      // The media playlist writer puts out a fixed VOD type, so no other value could be honoured.
      if (value != "VOD") return Fail("unsupported playlist type \"" + value + "\" (only VOD)");
      have_type = true;
    }
  }
  (void)have_duration;
  (void)have_type;
  if (o.streams.empty()) return Fail("no stream descriptors");
  // Together these four checks allow either all of the raw-key flag, --keys and
  // --protection_scheme or none of them, so o.encrypt is true only when key, key id and scheme
  // were given.
  if (raw_key && !have_keys) return Fail("--enable_raw_key_encryption needs --keys");
  if (have_keys && !raw_key) return Fail("--keys needs --enable_raw_key_encryption");
  if (have_scheme && !raw_key) return Fail("--protection_scheme needs --enable_raw_key_encryption");
  if (raw_key && !have_scheme) return Fail("--enable_raw_key_encryption needs --protection_scheme cbcs");
  o.encrypt = raw_key;
  // Collects the outputs of all streams in one set, as two outputs with the same path would
  // overwrite each other. Templates are compared as written, before numbers are filled in.
  std::set<std::string> outputs;
  for (const auto& s : o.streams) {
    for (const std::string* p : {&s.init_segment, &s.segment_template, &s.playlist_name}) {
      if (!outputs.insert(*p).second) return Fail("output \"" + *p + "\" named twice");
    }
  }
  // The master path joins the comparison only if it was given on the command line.
  if (have_master && outputs.count(o.master_playlist)) return Fail("output \"" + o.master_playlist + "\" named twice");
  return o;
}

}  // namespace vostrel::cmaf
