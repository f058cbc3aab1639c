#pragma once
// The live pipeline of one session: an ffmpeg child reading the session's
// container stream on its standard input and writing live HLS or DASH into
// a private temporary directory, and a sync thread mirroring that directory
// flat into storage under "t/<tenant>/live/<stream>/<hls|dash>/".
//
// What reaches storage: a segment once it is complete (ffmpeg renames it into
// place) and again whenever it changes; a playlist or manifest whenever its
// content changes. Within a pass segments go before playlists, so storage
// never holds a playlist naming a segment it lacks; each media playlist
// carries EXT-X-DISCONTINUITY-SEQUENCE once a discontinuity has left its
// window. Close ends ffmpeg's input, waits for it (killing it after 3 s),
// ends each HLS media playlist with EXT-X-ENDLIST, lets the sync thread
// finish its last pass, and only then removes the directory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "live/supervisor.h"
#include "logging/logging.h"
#include "storage/backend.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::live {

struct FactoryConfig {
  storage::BackendPtr backend;
  std::optional<logging::Logger> logger;
  int seg_dur = 0;                              // <= 0: 2 s
  int window = 0;                               // <= 0: 6 segments
  const store::Store* store = nullptr;          // records the stream's key; absent: no encryption
  bool drm = false;                             // AES-128 for HLS
  std::string format;                           // "dash" or anything else for HLS
  std::string f_fmpeg = "ffmpeg";               // the program, found on PATH
  std::string temp_root;                        // empty: the system's temporary directory
  std::chrono::milliseconds exit_wait{3000};    // after the end of input, before the kill
  std::chrono::milliseconds final_sync{60000};  // bound of the last sync pass
};

PipelineFactory NewFFmpegFactoryWith(FactoryConfig cfg);

// Content type of a mirrored file by its extension; empty: never uploaded.
std::string_view LiveContentType(std::string_view name);

// Watches a live encode's progress reports (ffmpeg's "-progress" lines) for
// real time: the media time it adds against the wall time, over windows of
// `window`. A window in which it stays below `floor` is reported, once.
// ffmpeg's own "speed=" counts from its start, probing included, so it
// creeps toward real time and never shows a slowdown late in a session.
class SpeedWatch {
 public:
  explicit SpeedWatch(std::chrono::milliseconds window = std::chrono::seconds(10), double floor = 0.9)
      : window_(window), floor_(floor) {}
  // One line at `now`; the speed of the window that ended below the floor.
  std::optional<double> Line(std::string_view line, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds window_;
  double floor_;
  bool started_ = false;
  std::chrono::steady_clock::time_point from_{};
  double media_from_ = 0;
};

// Keeps the last limit bytes written to it.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view b);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
};

// The last non-blank line of a text, trimmed; empty when none.
std::string LastLine(std::string_view text);

// Draws the stream's AES-128 key and IV, records them for the stream and
// writes "enc.key" and "enc.keyinfo" (0600) into dir; returns the path of
// "enc.keyinfo".
Result<std::string> WriteLiveKey(const Context& ctx, const store::Store& st, const std::string& dir, const Uuid& tenant,
                                 const Uuid& stream);

// RFC 8216 6.2.2: once a segment that carried EXT-X-DISCONTINUITY has left
// a live playlist's window, the playlist must count it in
// EXT-X-DISCONTINUITY-SEQUENCE, which ffmpeg never writes. One per media
// playlist, fed its versions in order; a discontinuity is counted only if
// some version showed it, so versions must come at least once per window.
class DiscontinuityCount {
 public:
  // The playlist with the tag after its EXT-X-MEDIA-SEQUENCE line once the
  // count is above 0 (unchanged when it has the tag already).
  std::string Apply(std::string_view playlist);

 private:
  int64_t dropped_ = 0;
  std::set<int64_t> marked_;  // media sequence numbers of segments seen with one
};

// A live media playlist closed with EXT-X-ENDLIST and one line feed after
// it; unchanged when it is empty or ended already.
std::string EndedPlaylist(std::string_view playlist);

// A live DASH manifest made static, as ffmpeg writes it at a clean end:
// type="static" with mediaPresentationDuration up to the end of its
// longest segment timeline, without the attributes of a dynamic one.
// Unchanged when it is not dynamic (or names no segment timeline).
std::string EndedManifest(std::string_view mpd);

// A static manifest whose mediaPresentationDuration runs to the end of its
// shortest segment timeline: ffmpeg counts only its own input's media (a
// resumed session's timeline begins where the earlier input's ended), and
// past the end of one stream a player waits for good.
std::string LastsToItsTimeline(std::string_view mpd);

// The earliest media time of a DASH manifest's segment timelines, in
// seconds; nothing when it names none.
std::optional<double> TimelineStart(std::string_view mpd);

// A resumed DASH session's manifest: each Representation's segment timeline
// preceded by the earlier inputs' entries for it (`earlier`, by
// Representation id; their names carry the media time, so they stay
// distinct) and the first input's availabilityStartTime kept, so that one
// timeline runs on across the joins. Entries of a Representation whose own
// timeline already lists `window` segments are left out.
std::string JoinedManifest(std::string_view mpd, const std::map<std::string, std::string>& earlier,
                           std::string_view start_time, int window);
// The segment timeline entries of each Representation of a manifest, by id,
// and its availabilityStartTime (empty when it has none).
std::map<std::string, std::string> TimelineEntries(std::string_view mpd);
std::string AvailabilityStart(std::string_view mpd);

// The stored output of a session that ended without its pipeline's Close
// (its program died): each media playlist ended and the manifest made
// static, as Close would have left them.
Status EndStoredOutput(const Context& ctx, storage::Backend& be, const Uuid& tenant, const Uuid& stream);

// The presentation span of an MPEG-TS segment: the earliest PTS of any of
// its streams and the latest end of any (the last frame's PTS plus its
// length: the ADTS frames of an AAC PES counted, a video frame as long as the
// shortest step between its PTS values), in seconds. Nothing when no PES
// carries a PTS. A segment of a day-long session past the 33-bit wrap is
// not told apart.
struct TSSpan {
  double first = 0, end = 0;
};
std::optional<TSSpan> SegmentSpan(std::string_view ts);

// The sync state of one output directory; used by the pipeline's thread and
// by tests that drive passes by hand.
class Syncer {
 public:
  Syncer(storage::BackendPtr be, std::string dir, std::string prefix)
      : be_(std::move(be)), dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  // One pass; nothing is reported (a failed upload is retried next pass).
  void Once(const Context& ctx);
  size_t Synced() const { return table_.size(); }
  // The moment the last playlist or manifest upload completed (benchmarks).
  std::chrono::steady_clock::time_point LastPlaylistUpload() const { return last_playlist_; }
  // The earliest PTS of the first MPEG-TS segment uploaded, or the earliest
  // media time of the first DASH manifest (any thread).
  std::optional<double> FirstPTS() const {
    if (!has_first_.load()) return std::nullopt;
    return first_pts_.load();
  }
  // While held, no manifest is uploaded (an input ended and the next has not
  // written its own yet: ffmpeg's last one is static, and players would end).
  // Join: a DASH input that ended, whose timeline the next input's manifests
  // carry on. Both from the thread that drives the pipeline.
  void HoldManifests(bool hold) {
    std::lock_guard lk(join_mu_);
    hold_ = hold;
  }
  void Join(std::string_view ended_manifest, int window);
  // The joined manifest of the input that ended last, to be written back
  // as the session's last; manifests are uploaded as they are from here on.
  std::string Unjoin();

 private:
  // Uploads a segment unless stored as it is now; true when it is stored.
  bool SyncSegment(const Context& ctx, const std::string& name);

  struct Entry {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t digest = 0;  // playlists and manifests: of their content
  };
  storage::BackendPtr be_;
  std::string dir_, prefix_;
  std::map<std::string, Entry> table_;
  std::map<std::string, DiscontinuityCount> numbering_;  // per media playlist
  std::chrono::steady_clock::time_point last_playlist_{};
  std::atomic<double> first_pts_{0};
  std::atomic<bool> has_first_{false};
  std::mutex join_mu_;  // guards hold_, earlier_, start_time_ and window_
  bool hold_ = false;
  std::map<std::string, std::string> earlier_;
  std::string start_time_;
  std::string joined_;
  int window_ = 0;
};

}  // namespace vostrel::live
