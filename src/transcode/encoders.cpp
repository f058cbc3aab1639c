/*
 * Finds out which hardware encoders work on this machine and chooses one per codec. Detection has
 * two stages: ffmpeg's encoder listing narrows the candidates, then a one-frame test encode
 * confirms each. The Select functions run no process; they combine the detected kinds with the
 * configured wish and fall back to a software encoder. EncoderName is the shared table that
 * decides which codec and kind pairs exist.
 */
#include "transcode/encoders.h"

#include <algorithm>
#include <sstream>

#include "transcode/ffmpeg.h"

namespace vostrel::transcode {
namespace {

// The order is also the preference: detection keeps it, and "auto" takes the first usable kind.
constexpr const char* kKinds[] = {"nvenc", "qsv", "vaapi"};

bool Has(const std::vector<EncoderKind>& v, std::string_view k) { return std::find(v.begin(), v.end(), k) != v.end(); }

Result<std::string> Listing(const Context& ctx) {
  proc::Options o;
  // Standard output and error together: the listing may arrive on either.
  std::string both;
  o.on_stdout = [&](std::string_view c) {
    both.append(c);
    return false;
  };
  o.on_stderr = [&](std::string_view c) {
    both.append(c);
    return false;
  };
  auto r = RunProcess(ctx, {"ffmpeg", "-hide_banner", "-encoders"}, o);
  if (!r.ok()) return Fail(*r.err);
  return both;
}

const char* StartupLabel(std::string_view kind) {
  if (kind == "nvenc") return "NVIDIA NVENC";
  if (kind == "qsv") return "Intel QSV";
  // Any kind other than the two above gets this label, so a new kind needs its own branch.
  return "VA-API";
}

}  // namespace

Encoder CPUEncoder() { return {"cpu", "libx264", "", "CPU (libx264)", "h264"}; }

Encoder SoftwareEncoder(std::string_view codec) {
  if (codec == "av1") return {"cpu", "libsvtav1", "", "CPU (SVT-AV1)", "av1"};
  return CPUEncoder();
}

// Empty text means that the pair is not supported, as for av1 with vaapi; callers test for it
// before using the name.
std::string EncoderName(std::string_view codec, std::string_view kind) {
  if (codec == "h264") {
    if (kind == "cpu") return "libx264";
    if (kind == "nvenc") return "h264_nvenc";
    if (kind == "qsv") return "h264_qsv";
    if (kind == "vaapi") return "h264_vaapi";
  } else if (codec == "av1") {
    if (kind == "cpu") return "libsvtav1";
    if (kind == "nvenc") return "av1_nvenc";
    if (kind == "qsv") return "av1_qsv";
  }
  return "";
}

// Takes the second word of each line whose first word looks like a flag column: "V....D h264_nvenc
// ..." yields h264_nvenc. Legend lines can slip in as odd names such as "=", which does no harm
// because lookups are by exact encoder name.
std::set<std::string> ParseEncoderListing(std::string_view listing) {
  std::set<std::string> names;
  size_t start = 0;
  // The last line needs no line feed: end is then the listing's size, and start moves past it to
  // stop the loop.
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::istringstream line{std::string(listing.substr(start, end - start))};
    std::string flags, name;
    if (line >> flags >> name && flags.find_first_of("VAS.") != std::string::npos) names.insert(name);
    start = end + 1;
  }
  return names;
}

// Looks at H.264 names alone; ParseCodecEncoders covers AV1 as well.
std::vector<EncoderKind> ParseEncoders(std::string_view listing) {
  auto names = ParseEncoderListing(listing);
  std::vector<EncoderKind> kinds;
  for (const char* k : kKinds)
    if (names.count(EncoderName("h264", k))) kinds.push_back(k);
  return kinds;
}

CodecKinds ParseCodecEncoders(std::string_view listing) {
  auto names = ParseEncoderListing(listing);
  CodecKinds out;
  for (const char* codec : {"h264", "av1"})
    for (const char* k : kKinds) {
      std::string n = EncoderName(codec, k);
      // The entry is created on the first match, so a codec without hardware encoders is absent
      // from the result.
      if (!n.empty() && names.count(n)) out[codec].push_back(k);
    }
  return out;
}

// Encodes one black 64x64 frame from a generated source and discards the output, so the test needs
// no input file and leaves none behind.
std::vector<std::string> TestEncodeArgs(std::string_view kind, std::string_view encoder, std::string_view device) {
  Encoder e{std::string(kind), std::string(encoder), std::string(device), "", ""};
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  // Global arguments have to come before the input they prepare the device for.
  auto g = e.GlobalArgs();
  a.insert(a.end(), g.begin(), g.end());
  a.insert(a.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1:r=1"});
  // Some kinds need frames moved to the device first; an empty prefix means that no filter is
  // added.
  if (auto up = e.UploadPrefix(); !up.empty()) a.insert(a.end(), {"-vf", up});
  a.insert(a.end(), {"-c:v", std::string(encoder), "-frames:v", "1", "-f", "null", "-"});
  return a;
}

// The listing shows what ffmpeg was built with, not whether a device and driver are present, so
// success here means that a real encode exited without error.
bool ProbeCodecEncoder(const Context& ctx, std::string_view codec, std::string_view kind, std::string_view device) {
  std::string name = EncoderName(codec, kind);
  if (name.empty()) return false;
  std::vector<std::string> argv{"ffmpeg"};
  auto a = TestEncodeArgs(kind, name, device);
  argv.insert(argv.end(), a.begin(), a.end());
  proc::Options o;
  // The test's output is dropped; the process result alone decides.
  o.on_stdout = [](std::string_view) { return false; };
  o.on_stderr = [](std::string_view) { return false; };
  return RunProcess(ctx, argv, o).ok();
}

bool ProbeEncoder(const Context& ctx, std::string_view kind, std::string_view device) {
  return ProbeCodecEncoder(ctx, "h264", kind, device);
}

// A failed listing is an error, but a failed probe just leaves that kind out, so an empty list is
// a valid result.
Result<std::vector<EncoderKind>> DetectEncoders(const Context& ctx) {
  VOSTREL_ASSIGN(std::string listing, Listing(ctx));
  std::vector<EncoderKind> ok;
  for (auto& k : ParseEncoders(listing))
    if (ProbeEncoder(ctx, k, "")) ok.push_back(k);
  return ok;
}

Result<CodecKinds> DetectCodecEncoders(const Context& ctx) {
  VOSTREL_ASSIGN(std::string listing, Listing(ctx));
  CodecKinds out;
  // Each listed pair is probed separately, as a GPU may encode H.264 but not AV1.
  for (auto& [codec, kinds] : ParseCodecEncoders(listing))
    for (auto& k : kinds)
      if (ProbeCodecEncoder(ctx, codec, k, "")) out[codec].push_back(k);
  return out;
}

// H.264 choice: "auto" or an empty wish takes the first detected kind. A named kind that was not
// detected, or an unknown wish, gives the CPU encoder and no error.
Encoder SelectEncoder(const std::vector<EncoderKind>& detected, std::string_view wish, std::string_view device) {
  auto hw = [&](const EncoderKind& k) {
    return Encoder{k, EncoderName("h264", k), std::string(device), StartupLabel(k), "h264"};
  };
  if (wish == "auto" || wish.empty()) return detected.empty() ? CPUEncoder() : hw(detected.front());
  if ((wish == "nvenc" || wish == "qsv" || wish == "vaapi") && Has(detected, wish)) return hw(std::string(wish));
  return CPUEncoder();
}

Encoder SelectCodecEncoder(std::string_view codec, const std::vector<EncoderKind>& detected, std::string_view wish,
                           std::string_view device) {
  std::string c(codec);
  auto hw = [&](const EncoderKind& k, std::string label) {
    return Encoder{k, EncoderName(codec, k), std::string(device), std::move(label), c};
  };
  if (wish == "auto" || wish.empty()) {
    // Skips kinds that lack this codec: for av1 with vaapi and qsv detected in that order, qsv is
    // chosen.
    for (auto& k : detected)
      if (!EncoderName(codec, k).empty()) return hw(k, c + " GPU");
    return SoftwareEncoder(codec);
  }
  // A named kind must be both detected and able to encode the codec, so wishing for vaapi with av1
  // ends at the software encoder below.
  if ((wish == "nvenc" || wish == "qsv" || wish == "vaapi") && Has(detected, wish) &&
      !EncoderName(codec, wish).empty()) {
    const char* suffix = wish == "nvenc" ? " NVENC" : wish == "qsv" ? " QSV" : " VAAPI";
    return hw(std::string(wish), c + suffix);
  }
  // For a codec other than av1 this returns the libx264 encoder, whose codec is h264 and not the
  // one asked for.
  return SoftwareEncoder(codec);
}

}  // namespace vostrel::transcode
