/*
 * Turns the stored HLS output of a live session into an asset. The asset row is created first,
 * because its id names the destination folder; then each playlist and segment is read, rewritten
 * if it is a variant playlist, and stored there. The encryption key follows, and only then are
 * size, duration, dimensions and codecs written. That order keeps the last step from running after
 * a failed copy or when the key could not be carried over.
 */
#include "live/finalize.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "db/pool.h"
#include "probe/probe.h"
#include "storage/keys.h"
#include "store/store.h"
#include "usage/stored.h"

namespace vostrel::live {

namespace {
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// ffprobe of one recorded segment: a passthrough session's master names no
// codecs. An encrypted segment does not probe, and says nothing.
std::optional<probe::ProbeResult> ProbeSegment(const Context& ctx, const std::string& bytes) {
  std::string path = (std::filesystem::temp_directory_path() / "vostrel-rec-XXXXXX.ts").string();
  // The 3 is the length of ".ts", which stays behind the random part; the chosen name is written
  // back into path.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return std::nullopt;
  // One write must take the whole segment; after a short one the probe is skipped, but the file is
  // still removed.
  bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  std::optional<probe::ProbeResult> out;
  if (written)
    if (auto pr = probe::Probe(ctx, path)) out = std::move(*pr);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return out;
}
}  // namespace

// UTC to the minute, so the same start gives the same name whatever the server's time zone.
// tm_year counts from 1900 and tm_mon from 0.
std::string RecordingName(Time started) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(started));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Live recording %04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

// Copies the text line by line, replacing or adding the playlist type and adding the end tag if
// none is there, and sums the segment lengths. Without the end tag a player would take the
// finished recording for a stream that may still grow.
std::pair<std::string, double> ToVODPlaylist(std::string_view text) {
  std::vector<std::string> out;
  bool typed = false, ended = false;
  double total = 0;
  size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto t = TrimSpace(line);
    if (StartsWith(t, "#EXT-X-PLAYLIST-TYPE:")) {
      out.emplace_back("#EXT-X-PLAYLIST-TYPE:VOD");
      typed = true;
    } else {
      if (t == "#EXT-X-ENDLIST") ended = true;
      if (StartsWith(t, "#EXTINF:")) {
        auto v = TrimSpace(t.substr(8));
        v = TrimSpace(v.substr(0, v.find(',')));
        double d = 0;
        // "#EXTINF:2.5," adds 2.5. A value that is not a number to its last character adds
        // nothing, though its line is kept.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        if (ec == std::errc() && p == v.data() + v.size()) total += d;
      }
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!typed) {
    for (size_t i = 0; i < out.size(); ++i)
      if (TrimSpace(out[i]) == "#EXTM3U") {
        // Goes right after the header line; a text with no #EXTM3U is left without a type.
        out.insert(out.begin() + long(i) + 1, "#EXT-X-PLAYLIST-TYPE:VOD");
        break;
      }
  }
  // Trailing blank lines go first, so the tag follows the last real line; the empty element after
  // it makes the text end in a newline.
  if (!ended) {
    while (!out.empty() && TrimSpace(out.back()).empty()) out.pop_back();
    out.emplace_back("#EXT-X-ENDLIST");
    out.emplace_back("");
  }
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '\n';
    s += out[i];
  }
  return {s, total};
}

// Takes the dimensions from the tallest variant and the codecs from whichever variant names a
// known one last; what the master leaves out stays unset for a probe to fill.
RecordedStreams ReadMasterStreams(std::string_view master) {
  RecordedStreams out;
  auto attr = [](std::string_view line, std::string_view name) -> std::string_view {
    for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      // The name must start an attribute: in SUPPLEMENTAL-CODECS= the match for CODECS= follows a
      // hyphen and is passed over.
      if (at > 0 && line[at - 1] != ':' && line[at - 1] != ',') continue;
      auto v = line.substr(at + name.size());
      if (!v.empty() && v[0] == '"') {
        v.remove_prefix(1);
        // A quoted value may hold commas, as a codec list does, so it ends at the closing quote.
        return v.substr(0, v.find('"'));
      }
      return v.substr(0, v.find(','));
    }
    return {};
  };
  size_t pos = 0;
  for (;;) {
    auto nl = master.find('\n', pos);
    auto line = TrimSpace(master.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (StartsWith(line, "#EXT-X-STREAM-INF:")) {
      int w = 0, h = 0;
      auto res = attr(line, "RESOLUTION=");
      auto x = res.find('x');
      if (x != std::string_view::npos) {
        // 1280x720 splits at index 4 into 1280 and 720; a part that does not parse stays 0, and
        // the variant's dimensions are then passed over.
        std::from_chars(res.data(), res.data() + x, w);
        std::from_chars(res.data() + x + 1, res.data() + res.size(), h);
      }
      if (h > out.height.value_or(0) && w > 0) {
        out.width = w;
        out.height = h;
      }
      auto codecs = attr(line, "CODECS=");
      for (size_t c = 0; c < codecs.size();) {
        auto comma = codecs.find(',', c);
        auto one = TrimSpace(codecs.substr(c, comma == std::string_view::npos ? std::string_view::npos : comma - c));
        c = comma == std::string_view::npos ? codecs.size() : comma + 1;
        // RFC 6381 names as ffprobe names the codecs.
        if (StartsWith(one, "avc1.") || StartsWith(one, "avc3.")) out.video_codec = "h264";
        else if (StartsWith(one, "hvc1.") || StartsWith(one, "hev1.")) out.video_codec = "hevc";
        else if (StartsWith(one, "av01.")) out.video_codec = "av1";
        else if (StartsWith(one, "mp4a.40.")) out.audio_codec = "aac";
        else if (one == "mp4a.69" || one == "mp4a.6B") out.audio_codec = "mp3";
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Status VODFinalizer::Finalize(const Context& ctx, const Uuid& tenant, const Uuid& stream, Time started) {
  if (!be_ || !store_) return Fail("live: finalizer not configured");
  std::string src = storage::LiveKey(tenant, stream, "hls/");
  auto keys = be_->List(ctx, src);
  if (!keys) return Wrap(keys.error(), "list recording");
  if (keys->empty()) return Fail("live: no recorded segments to finalize");

  Uuid asset;
  // A transaction of its own, closed before the copying starts, so none stays open during the
  // storage transfers.
  auto created = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    std::string name = RecordingName(started);
    VOSTREL_ASSIGN(auto a, q.CreateAsset(ctx, {tenant, name}));
    asset = a.id;
    // A watch link, as an upload gets one.
    VOSTREL_TRY(q.SetAssetSlug(ctx, {asset, tenant, GeneratedAssetSlug(name)}));
    return q.CreateStreamVideo(ctx, {asset, tenant, "probing", ""});
  });
  if (!created) return Wrap(created.error(), "create asset");
  // The recording's copy is stored for the tenant however far it gets:
  // measured once complete, before the asset turns ready, or on the way out.
  struct Measure {
    const store::Store* st;
    storage::Backend* be;
    Uuid tenant, asset;
    bool done = false;
    void Now() {
      usage::NoteStored(st, be, tenant, usage::kStoredAsset, asset);
      done = true;
    }
    // Covers each early return from here on; done keeps the normal path from measuring twice.
    ~Measure() {
      if (!done) Now();
    }
  } measure{store_, be_.get(), tenant, asset};

  std::string dst = storage::AssetKey(tenant, asset, "hls/");
  double duration = 0;
  int64_t bytes_copied = 0;
  RecordedStreams streams;
  std::string first_segment;
  for (const auto& key : *keys) {
    std::string base = key.substr(key.rfind('/') + 1);
    auto r = be_->Get(ctx, key);
    if (!r) return Wrap(r.error(), "read " + base);
    auto bytes = storage::ReadAll(**r);
    (void)(*r)->Close();  // a read body has nothing left to report
    if (!bytes) return Wrap(bytes.error(), "read " + base);
    std::string ct;
    if (EndsWith(base, ".m3u8")) {
      ct = "application/vnd.apple.mpegurl";
      if (base != "master.m3u8") {
        auto [vod, secs] = ToVODPlaylist(*bytes);
        *bytes = std::move(vod);
        // Variants cover the same session side by side, so the longest counts, not the sum: 58 and
        // 60 give 60.
        duration = std::max(duration, secs);
      } else {
        streams = ReadMasterStreams(*bytes);
      }
    } else if (EndsWith(base, ".ts")) {
      ct = "video/mp2t";
      if (first_segment.empty()) first_segment = *bytes;
    } else {
      // Other objects are neither copied nor counted in the asset's size.
      continue;
    }
    storage::StringReader body(*bytes);
    if (auto st = be_->Put(ctx, dst + base, body, int64_t(bytes->size()), ct); !st)
      return Wrap(st.error(), "put " + base);
    bytes_copied += int64_t(bytes->size());
  }

  measure.Now();

  // An unencrypted stream has no key: the asset then has none either. An
  // encrypted one whose key cannot be carried over would be unplayable, so
  // the asset is not marked ready.
  auto keyed = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    auto k = q.GetLiveKey(ctx, {stream, tenant});
    // Only a missing row means unencrypted; any other error must fail, or an encrypted asset would
    // turn ready without its key.
    if (!k && k.error().is(db::kNoRows)) return Ok();
    if (!k) return std::unexpected(k.error());
    return q.UpsertAssetKey(ctx, {asset, tenant, k->key_hex, k->iv_hex});
  });
  if (!keyed) return Wrap(keyed.error(), "copy key");

  // The recording is the asset's source: its page shows its size, the
  // dimensions of its tallest variant as the master names them, and its
  // codecs (probed from a segment where the master names none).
  if (!first_segment.empty() && (!streams.height || streams.video_codec.empty() || streams.audio_codec.empty())) {
    if (auto pr = ProbeSegment(ctx, first_segment)) {
      // Fills gaps only: the segment is one rung and may be smaller than the tallest the master
      // named.
      if (!streams.height && pr->height > 0) {
        streams.width = pr->width;
        streams.height = pr->height;
      }
      if (streams.video_codec.empty()) streams.video_codec = pr->video_codec;
      if (streams.audio_codec.empty()) streams.audio_codec = pr->audio_codec;
    }
  }
  // One transaction, so size and probe data are stored together or not at all.
  auto ready = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.SetAssetSize(ctx, {asset, bytes_copied}));
    return q.SetStreamVideoProbe(ctx, {asset, duration, streams.width, streams.height, streams.video_codec,
                                       streams.audio_codec, store::RawJSON{"{\"source\":\"live-recording\"}"}});
  });
  if (!ready) return Wrap(ready.error(), "ready asset");
  if (logger_)
    logger_->Info("live recording finalized to VOD", {{"stream", stream},
                                                      {"asset", asset},
                                                      {"segments", int64_t(keys->size())},
                                                      {"duration_secs", int64_t(duration)}});
  return Ok();
}

}  // namespace vostrel::live
