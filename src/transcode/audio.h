#pragma once
// Extra audio tracks: one uploaded file turned into an audio-only HLS
// rendition of MPEG-TS segments, optionally AES-128 encrypted.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::transcode {

struct EncryptionOptions {
  std::string key_hex;  // empty: no encryption
  std::string iv_hex;
  std::string key_uri;  // written into the playlist; empty: "enc.key"
};

struct AudioRendition {
  std::string dir, playlist;       // the output folder and its audio.m3u8
  std::vector<std::string> files;  // what ffmpeg left there, sorted
};

std::vector<std::string> AudioRenditionArgs(const std::string& input, const std::string& outdir);
// The key-info file's text: URI, key file path, IV, each with a line feed.
std::string KeyInfoText(const std::string& uri, const std::string& key_path, const std::string& iv_hex);

// Errors: "audio: mkdir out: %w", "audio: key must be 16 bytes",
// "audio: mkdir keyinfo: %w", ffmpeg's own, "audio: playlist missing: %w".
// The key files live in a folder of their own, never in outdir.
Result<AudioRendition> RunAudioRendition(const Context& ctx, const std::string& input, const std::string& outdir,
                                         const EncryptionOptions& enc);

}  // namespace vostrel::transcode
