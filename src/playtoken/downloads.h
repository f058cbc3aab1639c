#pragma once
// Which clear files a playback token opens beside the encrypted stream. The
// API's playback answer offers exactly these URLs and the edge serves exactly
// these, so a token cannot reach a file the answer did not offer.
namespace vostrel::playtoken {

struct DownloadState {
  bool has_output = false;           // the asset has transcoded renditions
  bool rendition_downloads = false;  // the tenant's capability
};

// The rendition MP4s (/mp4/…): transcoded, and the tenant lets them download.
inline bool OffersMP4(const DownloadState& s) { return s.has_output && s.rendition_downloads; }
// The uploaded original (/source/…): only until there is a transcoded output.
inline bool OffersSource(const DownloadState& s) { return !s.has_output; }

}  // namespace vostrel::playtoken
