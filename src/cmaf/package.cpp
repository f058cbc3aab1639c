/*
 * Turns input streams into fragmented MP4 segments on disk and then writes the playlists that name
 * them. Run draws one IV when encryption is on, starts a worker thread per stream and joins them
 * all before it writes a playlist. Within a worker, PackageStream pulls samples from a Reader,
 * derives the priming from the first one, writes the init segment, and feeds a Segmenter. The
 * Segmenter collects samples until a sync sample reaches the next boundary, then encrypts, builds
 * and writes the segment and records it in the PackagedTrack. Finish must follow the last Add, or
 * the samples still pending are lost.
 */
#include "cmaf/package.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "cmaf/av1.h"
#include "cmaf/crypto.h"
#include "cmaf/h264.h"

namespace vostrel::cmaf {

namespace {

// Creates the parent directories of a relative file path.
Status MakeParents(const std::string& path, std::set<std::string>& made) {
  // Takes each prefix that ends before a slash, outermost first, since mkdir creates one level at
  // a time: "a/b/1.m4s" gives "a", then "a/b".
  for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
    std::string dir = path.substr(0, p);
    if (dir.empty() || made.count(dir)) continue;
    // EEXIST counts as success because a parallel worker or an earlier run may have created the
    // directory. The set then spares later segments the system call.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail("mkdir " + dir + ": " + std::strerror(errno));
    }
    made.insert(dir);
  }
  return Ok();
}

// Replaces any existing file at the path.
Status WriteFile(const std::string& path, const void* data, size_t size, std::set<std::string>& made) {
  VOSTREL_TRY(MakeParents(path, made));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Fail("create " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(data, 1, size, f) == size;
  // Buffered bytes may reach the disk only at fclose, so its result counts too. It is called first
  // in the expression so that the file is closed even after a short write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return Fail("write " + path + ": " + std::strerror(errno));
  return Ok();
}

// Subsample maps per codec.
class SampleMapper {
 public:
  // Parses the codec configuration even when nothing is encrypted, because the codec string comes
  // from the same parse. For AAC, object type 2 gives "mp4a.40.2".
  static Result<std::unique_ptr<SampleMapper>> For(const TrackInfo& t, std::string* codec) {
    auto m = std::unique_ptr<SampleMapper>(new SampleMapper());
    m->codec_ = t.codec;
    std::string err;
    if (t.codec == Codec::kH264) {
      if (!m->h264_.ParseAvcC(t.extradata.data(), t.extradata.size(), &err)) return Fail(err);
      *codec = m->h264_.codec_string();
    } else if (t.codec == Codec::kAV1) {
      if (!m->av1_.ParseAv1C(t.extradata.data(), t.extradata.size(), &err)) return Fail(err);
      *codec = m->av1_.codec_string();
    } else {
      uint32_t aot = 0, rate = 0, ch = 0;
      if (!ParseAudioSpecificConfig(t.extradata.data(), t.extradata.size(), &aot, &rate, &ch, &err)) return Fail(err);
      *codec = "mp4a.40." + std::to_string(aot);
    }
    return m;
  }
  // Fills the clear and protected ranges of one sample with the parser that For set up. AAC gets
  // an empty map.
  Status Map(const Sample& s, std::vector<Subsample>* out) {
    std::string err;
    bool ok = true;
    if (codec_ == Codec::kH264) {
      ok = h264_.Subsamples(s.data.data(), s.data.size(), out, &err);
    } else if (codec_ == Codec::kAV1) {
      ok = av1_.Subsamples(s.data.data(), s.data.size(), out, &err);
    } else {
      out->clear();
    }
    if (!ok) return Fail(err);
    return Ok();
  }

 private:
  SampleMapper() = default;
  Codec codec_ = Codec::kH264;
  H264Parser h264_;
  Av1Parser av1_;
};

// Holds references to the stream, protection, track info, mapper and output, so all of them must
// outlive it and stay in place.
class Segmenter {
 public:
  Segmenter(const StreamDescriptor& s, const Protection& p, const TrackInfo& info, SampleMapper& mapper, double seconds,
            PackagedTrack& out)
      : stream_(s), prot_(p), info_(info), mapper_(mapper), out_(out) {
    // Segment length in track ticks: 6.0 s at a timescale of 48000 gives 288000. The minimum of 1
    // keeps the division in Add from dividing by zero.
    seg_ticks_ = static_cast<int64_t>(std::llround(seconds * info.timescale));
    if (seg_ticks_ < 1) seg_ticks_ = 1;
    // The encryptor belongs to this Segmenter, so parallel streams share the key and IV but no
    // cipher object.
    if (p.enabled) enc_.emplace(p.key, p.iv);
  }

  Status Add(Sample&& s) {
    if (started_) {
      // After the first sample pending_ is never empty here: a flush in Add is followed by a push
      // in the same call. Equal timestamps are refused too, since they would give a sample of zero
      // duration.
      if (s.dts <= pending_.back().dts) return Fail("decoding timestamps do not increase");
    } else {
      if (!s.sync) return Fail("stream does not start with a sync sample");
      dts0_ = s.dts;
      started_ = true;
    }
    // Boundaries fall in presentation time, after the edit list cuts the
    // audio's priming or the video's composition delay, so that every
    // track's boundaries meet at the same instants and a duration that is a
    // multiple of the segment length leaves no one-frame tail segment.
    const int64_t t = s.pts - dts0_ - info_.priming;
    if (s.sync && !pending_.empty() && t >= next_boundary_) {
      // The new sample's dts ends the old segment, so the last duration reaches exactly to the
      // next segment's start.
      VOSTREL_TRY(Flush(s.dts));
      // Moves to the first multiple of the segment length after t, passing over boundaries that no
      // sync sample met. With 288000 ticks, t = 290000 gives 576000 and t = 600000 gives 864000.
      next_boundary_ = (t / seg_ticks_ + 1) * seg_ticks_;
    }
    if (pending_.empty() && next_boundary_ == 0) next_boundary_ = seg_ticks_;
    pending_.push_back(std::move(s));
    return Ok();
  }

  // No later sample gives the last one its end, so its own duration is used, else the final
  // duration of the previous segment, else one tick.
  Status Finish() {
    if (pending_.empty()) return Fail("stream has no samples");
    int64_t last = pending_.back().duration;
    if (last <= 0) last = last_duration_ > 0 ? last_duration_ : 1;
    return Flush(pending_.back().dts + last);
  }

 private:
  // Writes the pending samples as one segment that ends at end_dts, then empties the list. A
  // sample's duration is the distance to the next dts; the duration reported by the reader is not
  // used here.
  Status Flush(int64_t end_dts) {
    std::vector<FragmentSample> samples;
    samples.reserve(pending_.size());
    size_t total = 0;
    for (const auto& s : pending_) total += s.data.size();
    std::vector<uint8_t> payload;
    payload.reserve(total);
    uint64_t duration = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Sample& s = pending_[i];
      int64_t next = i + 1 < pending_.size() ? pending_[i + 1].dts : end_dts;
      int64_t d = next - s.dts;
      // The duration is narrowed to 32 bits below, so a longer gap must fail instead of wrapping.
      if (d <= 0 || d > 0xffffffffLL) return Fail("sample duration out of range");
      last_duration_ = d;
      // Offsets stay non-negative: demuxers that meet a negative one shift the
      // whole track later. The first frame's delay is cut by the edit list.
      int64_t cts = s.pts - s.dts;
      if (cts < INT32_MIN || cts > INT32_MAX) return Fail("composition offset out of range");
      FragmentSample f;
      f.size = static_cast<uint32_t>(s.data.size());
      f.duration = static_cast<uint32_t>(d);
      f.cts_offset = static_cast<int32_t>(cts);
      f.sync = s.sync;
      duration += static_cast<uint64_t>(d);
      if (prot_.enabled) {
        if (info_.kind == StreamKind::kVideo) {
          // The map is parsed from the plain bytes and so has to be made before the encryption,
          // which overwrites the sample in place.
          VOSTREL_TRY(mapper_.Map(s, &f.subsamples));
          size_t entries = 0;
          // A long clear run takes more than one entry: 70000 clear bytes count as 1 + 70000 /
          // 65535 = 2.
          for (const auto& sub : f.subsamples) entries += 1 + sub.clear / 0xffff;
          if (entries > 42) return Fail("sample has too many subsamples to describe");
          if (!enc_->EncryptSubsamples(s.data.data(), s.data.size(), f.subsamples, 1, 9))
            return Fail("encrypt: bad subsample map");
        } else if (!enc_->EncryptWhole(s.data.data(), s.data.size())) {
          return Fail("encrypt: cipher failure");
        }
      }
      payload.insert(payload.end(), s.data.begin(), s.data.end());
      samples.push_back(std::move(f));
    }
    // The edit list cuts the audio's priming from the first segment: the
    // playlist names what plays.
    uint64_t presented = duration;
    // With a priming of 1024, a first segment of 289792 ticks is listed as 288768. The samples
    // themselves keep their full durations.
    if (number_ == 0 && info_.kind == StreamKind::kAudio && info_.priming > 0 &&
        static_cast<uint64_t>(info_.priming) < duration)
      presented -= static_cast<uint64_t>(info_.priming);
    // Numbers start at 1, and the same number goes into the segment and its file name. The decode
    // time passed along counts from the first sample's dts, so it starts at zero and cannot be
    // negative.
    ++number_;
    auto seg =
        BuildMediaSegment(info_, prot_, number_, static_cast<uint64_t>(pending_.front().dts - dts0_), samples, payload);
    std::string path = SegmentPath(stream_.segment_template, number_);
    VOSTREL_TRY(WriteFile(path, seg.data(), seg.size(), made_));
    out_.segments.push_back({path, presented, seg.size()});
    pending_.clear();
    return Ok();
  }

  const StreamDescriptor& stream_;
  const Protection& prot_;
  const TrackInfo& info_;
  SampleMapper& mapper_;
  PackagedTrack& out_;
  std::optional<CbcsEncryptor> enc_;
  std::vector<Sample> pending_;
  std::set<std::string> made_;
  int64_t seg_ticks_ = 1;
  int64_t next_boundary_ = 0;
  int64_t dts0_ = 0;
  int64_t last_duration_ = 0;
  bool started_ = false;
  uint32_t number_ = 0;
};

}  // namespace

Result<PackagedTrack> PackageStream(const StreamDescriptor& stream, const Protection& prot, double segment_duration) {
  std::string err;
  auto reader = Reader::OpenFile(stream.in, stream.kind, &err);
  if (!reader) return Fail(err);
  PackagedTrack out;
  out.stream = stream;
  out.info = reader->info();
  if (out.info.timescale == 0) return Fail(stream.in + ": bad timescale");
  VOSTREL_ASSIGN(auto mapper, SampleMapper::For(out.info, &out.codec));
  Sample s;
  // One sample is read ahead because the init segment needs the priming, which depends on the
  // first timestamps.
  if (!reader->Next(&s, &err)) {
    if (!err.empty()) return Fail(stream.in + ": " + err);
    return Fail(stream.in + ": stream has no samples");
  }
  // Audio that starts before zero carries encoder priming; video whose
  // first frame is presented after it is decoded (B-frames) carries that
  // delay. Both are cut by the edit list, so presentation starts at zero.
  if (out.info.kind == StreamKind::kAudio && s.pts < 0) out.info.priming = -s.pts;
  // Only the difference matters: dts 0 with pts 1024 and dts -1024 with pts 0 both give 1024.
  if (out.info.kind == StreamKind::kVideo && s.pts > s.dts) out.info.priming = s.pts - s.dts;
  if (!stream.language.empty()) out.info.language = stream.language;
  std::set<std::string> made;
  // Priming and language must be final by now, as they are part of the track info the init segment
  // is built from.
  auto init = BuildInitSegment(out.info, prot);
  VOSTREL_TRY(WriteFile(stream.init_segment, init.data(), init.size(), made));
  Segmenter seg(stream, prot, out.info, *mapper, segment_duration, out);
  do {
    auto st = seg.Add(std::move(s));
    if (!st) return Wrap(st.error(), stream.in);
    s = Sample();
  } while (reader->Next(&s, &err));
  if (!err.empty()) return Fail(stream.in + ": " + err);
  auto st = seg.Finish();
  if (!st) return Wrap(st.error(), stream.in);
  return out;
}

Status Run(const Options& o) {
  Protection prot;
  prot.enabled = o.encrypt;
  if (o.encrypt) {
    prot.key = o.key;
    prot.kid = o.key_id;
    // Drawn before the workers start, so the threads only read prot and all streams of the run
    // share this IV.
    if (RAND_bytes(prot.iv.data(), 16) != 1) return Fail("random IV: generator failure");
  }
  // Sized up front so that each worker fills its own slot without a lock and the vector never
  // reallocates under them.
  std::vector<std::optional<Result<PackagedTrack>>> results(o.streams.size());
  {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < o.streams.size(); ++i) {
      workers.emplace_back([&, i] { results[i] = PackageStream(o.streams[i], prot, o.segment_duration); });
    }
    for (auto& w : workers) w.join();
  }
  std::vector<PackagedTrack> tracks;
  for (auto& r : results) {
    // Every slot is filled once the joins are done. The first failure in command-line order is the
    // one reported, whichever stream failed first in time.
    if (!*r) return Fail((*r).error());
    tracks.push_back(std::move(**r));
  }
  std::set<std::string> made;
  const std::string kid = HexLower(std::string_view(reinterpret_cast<const char*>(prot.kid.data()), 16));
  // One target duration is computed over all tracks and used in each media playlist, which is why
  // it waits for the complete list.
  const uint64_t target = TargetDuration(tracks);
  for (const auto& t : tracks) {
    std::string text = MediaPlaylist(t, target, prot.enabled, kid);
    VOSTREL_TRY(WriteFile(t.stream.playlist_name, text.data(), text.size(), made));
  }
  if (!o.master_playlist.empty()) {
    std::string text = MasterPlaylist(tracks, o.master_playlist);
    VOSTREL_TRY(WriteFile(o.master_playlist, text.data(), text.size(), made));
  }
  return Ok();
}

}  // namespace vostrel::cmaf
