/*
 * Turns an upload's first audio stream into an HLS rendition by running ffmpeg. RunAudioRendition
 * creates the output folder, builds the arguments and, if a key is given, writes the key and a
 * key-info file into a temporary folder that is removed on every return path. It then checks that
 * the playlist exists before listing the results.
 */
#include "transcode/audio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "transcode/ffmpeg.h"

namespace vostrel::transcode {
namespace fs = std::filesystem;

std::vector<std::string> AudioRenditionArgs(const std::string& input, const std::string& outdir) {
  // -nostdin keeps ffmpeg from waiting on a terminal, and -y overwrites outputs left by an earlier
  // run.
  std::vector<std::string> a{"-nostdin", "-y"};
  // A tenant's upload: file protocol only.
  auto in = SourceInput(input);
  a.insert(a.end(), in.begin(), in.end());
  // "a:0" is mandatory, so input without an audio stream makes ffmpeg fail. Segments are cut at
  // about 4 seconds.
  a.insert(a.end(),
           {"-vn", "-map", "a:0", "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "4", "-hls_playlist_type",
            "vod", "-hls_segment_filename", (fs::path(outdir) / "audio_%03d.ts").string()});
  return a;
}

std::string KeyInfoText(const std::string& uri, const std::string& key_path, const std::string& iv_hex) {
  return (uri.empty() ? std::string("enc.key") : uri) + "\n" + key_path + "\n" + iv_hex + "\n";
}

namespace {
// Two digits make one byte: "1f" gives 1 * 16 + 15 = 31. Odd length or a non-hex character gives
// nothing; empty text gives an empty string.
std::optional<std::string> DecodeHex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(h[i]), lo = v(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Status WritePrivate(const std::string& path, const std::string& data) {
  // Mode 0600 applies when the file is created, so the key is never readable by other users in
  // between.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so the loop continues from the offset reached.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok();
}

// Deletes the folder at scope exit; an empty path means none was created.
struct RemoveDir {
  std::string path;
  ~RemoveDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
}  // namespace

Result<AudioRendition> RunAudioRendition(const Context& ctx, const std::string& input, const std::string& outdir,
                                         const EncryptionOptions& enc) {
  std::error_code ec;
  fs::create_directories(outdir, ec);
  if (ec) return Fail("audio: mkdir out: " + ec.message());
  auto args = AudioRenditionArgs(input, outdir);
  // Declared outside the if block because the key files must still exist while ffmpeg runs.
  RemoveDir keydir;
  if (!enc.key_hex.empty()) {
    auto key = DecodeHex(enc.key_hex);
    // AES-128 takes exactly 16 bytes, that is 32 hex digits.
    if (!key || key->size() != 16) return Fail("audio: key must be 16 bytes");
    std::string tmpl = (fs::temp_directory_path(ec) / "vostrel-audiokey-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder for its owner alone, so
    // tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) return Fail(std::string("audio: mkdir keyinfo: ") + std::strerror(errno));
    keydir.path = tmpl;
    std::string key_path = (fs::path(tmpl) / "enc.key").string();
    std::string info_path = (fs::path(tmpl) / "enc.keyinfo").string();
    VOSTREL_TRY(WritePrivate(key_path, *key));
    VOSTREL_TRY(WritePrivate(info_path, KeyInfoText(enc.key_uri, key_path, enc.iv_hex)));
    // Must come before the playlist path: ffmpeg applies options to the output file that follows
    // them.
    args.insert(args.end(), {"-hls_key_info_file", info_path});
  }
  std::string playlist = (fs::path(outdir) / "audio.m3u8").string();
  args.push_back(playlist);
  VOSTREL_TRY(RunFFmpeg(ctx, args));
  if (!fs::exists(playlist, ec))
    return Fail("audio: playlist missing: stat " + playlist + ": no such file or directory");
  AudioRendition r{outdir, playlist, {}};
  // A failed listing leaves files empty and does not fail the rendition.
  if (auto names = ListOutputs(outdir)) r.files = *names;
  return r;
}

}  // namespace vostrel::transcode
