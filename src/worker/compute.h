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
  transcode::Encoder Encoder = transcode::CPUEncoder();  // used only when Encoders is empty
  std::string SourceKey;
  std::string OutputKey;    // "t/<tenant>/assets/<asset>/hls"
  std::string AssetPrefix;  // empty: OutputKey without its "/hls"
  transcode::Ladder Ladder;
  double DurationSecs = 0;
  bool PerTitle = false;
  transcode::CodecEncoders Encoders;
  std::string KeyHex;
  std::function<void(int)> OnProgress;
  bool RenditionDownloads = false;
  std::string PackagerBin;  // empty: ResolvePackagerBin()
};

struct ComputeResult {
  std::vector<jobs::RenditionSize> Renditions;
  std::string PosterKey, SpriteKey, VTTKey, MP4Key;
  int64_t TotalBytes = 0;
  int Width = 0, Height = 0;
  std::string VideoCodec, AudioCodec;
  double DurationSecs = 0;
  // The HLS and MP4 objects stored, for a caller whose job ended before it
  // was recorded (RemoveOutput). A failed call removes them itself.
  std::vector<std::string> Stored;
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
