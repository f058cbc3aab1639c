#pragma once
// A transcode job's work on storage: the source downloaded, the media
// pipeline run on the local copy, and the HLS tree, thumbnails and MP4s
// uploaded under the asset's prefix. No database, queue or progress channel:
// progress leaves through OnProgress only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/jobs.h"
#include "storage/backend.h"
#include "transcode/encoders.h"
#include "transcode/ladder.h"
#include "worker/media.h"

namespace vostrel::worker {

struct ComputeInput {
  transcode::Encoder encoder = transcode::CPUEncoder();  // used only when Encoders is empty
  std::string source_key;
  std::string output_key;    // "t/<tenant>/assets/<asset>/hls"
  std::string asset_prefix;  // empty: OutputKey without its "/hls"
  transcode::Ladder ladder;
  double duration_secs = 0;
  bool per_title = false;
  transcode::CodecEncoders encoders;
  std::string key_hex;
  std::function<void(int)> on_progress;
  bool rendition_downloads = false;
  std::string packager_bin;  // empty: ResolvePackagerBin()
};

struct ComputeResult {
  std::vector<jobs::RenditionSize> renditions;
  std::string poster_key, sprite_key, vtt_key, m_p4_key;
  int64_t total_bytes = 0;
  int width = 0, height = 0;
  std::string video_codec, audio_codec;
  double duration_secs = 0;
  // The HLS and MP4 objects stored, for a caller whose job ended before it
  // was recorded (RemoveOutput). A failed call removes them itself.
  std::vector<std::string> stored;
};

// A local copy of an object, removed with this value.
class LocalCopy {
 public:
  LocalCopy() = default;
  explicit LocalCopy(std::string path) : path_(std::move(path)) {}
  LocalCopy(LocalCopy&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  LocalCopy& operator=(LocalCopy&& o) noexcept;
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;
  ~LocalCopy();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The object's extension (from the last "." with no slash after it, else
// ".bin") on a "vostrel-src-*" file in the system temporary folder.
std::string SourceExtension(std::string_view key);
Result<LocalCopy> DownloadTo(const Context& ctx, storage::Backend& be, std::string_view key);

// Stores a local file under key with its size and ContentTypeFor(key).
Status PutFile(const Context& ctx, storage::Backend& be, const std::string& key, const std::string& path,
               int64_t* size = nullptr);

// Every regular file below dir, relative with "/" separators, in the order
// of a lexical walk (a folder's contents where its name sorts).
Result<std::vector<std::string>> WalkFiles(const std::string& dir);

std::string AssetPrefixOf(const ComputeInput& in);

// Deletes the objects (failures logged), under a context of its own: the
// job's may be the one that was cancelled.
void RemoveOutput(storage::Backend& be, const std::vector<std::string>& keys);

Result<ComputeResult> Compute(const Context& ctx, storage::Backend& be, const ComputeInput& in);

}  // namespace vostrel::worker
