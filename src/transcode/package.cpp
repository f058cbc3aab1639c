/*
 * Runs an external packager over a set of mezzanine files and reports what it wrote. PackageCENC
 * checks its input, settles the key id, runs the command from BuildPackagerArgs inside the output
 * directory, and then measures each rung with DirBytes. The builder and the result loop must agree
 * on the same relative names, since nothing is parsed from the packager's output.
 */
#include "transcode/package.h"

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>

#include "base/strings.h"
#include "transcode/ffmpeg.h"

namespace vostrel::transcode {

std::vector<std::string> BuildPackagerArgs(const std::vector<PackageInput>& inputs, const std::string& audio,
                                           const std::string& key_hex, const std::string& kid_hex, int seg_dur) {
  std::vector<std::string> a;
  for (const auto& in : inputs) {
    // Codec h264 with rung 0 gives h264/v0: a directory for init.mp4 and the numbered segments,
    // with the playlist h264/v0.m3u8 beside it. The names are relative and resolve against the
    // packager's working directory.
    std::string v = in.codec + "/v" + std::to_string(in.rung_index);
    a.push_back("in=" + in.mezzanine_path + ",stream=video,init_segment=" + v + "/init.mp4,segment_template=" + v +
                "/$Number$.m4s,playlist_name=" + v + ".m3u8");
  }
  if (!audio.empty())
    a.push_back("in=" + audio +
                ",stream=audio,init_segment=audio/init.mp4,segment_template=audio/$Number$.m4s,"
                "playlist_name=audio/a.m3u8,hls_group_id=audio,hls_name=AUDIO");
  a.insert(a.end(), {"--enable_raw_key_encryption", "--keys", "label=:key_id=" + kid_hex + ":key=" + key_hex,
                     "--protection_scheme", "cbcs", "--segment_duration", std::to_string(seg_dur),
                     "--hls_master_playlist_output", "master.m3u8", "--hls_playlist_type", "VOD"});
  return a;
}

std::string DeriveKeyID(const std::string& key_hex) {
  // The hex text is hashed, not the bytes it stands for, so the same key written in upper and in
  // lower case gives two different ids.
  std::string msg = "vostrel-cenc-kid:" + key_hex;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
  // Half of the 32-byte digest is used, giving 32 hex digits.
  return HexLower(std::string_view(reinterpret_cast<char*>(d), 16));
}

int64_t DirBytes(const std::string& dir) {
  std::error_code ec;
  int64_t total = 0;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& e : it) {
    std::error_code ec2;
    // The scan doesn't descend; an entry whose size can't be read adds nothing and doesn't stop
    // the sum.
    if (e.is_directory(ec2)) continue;
    auto sz = e.file_size(ec2);
    if (!ec2) total += int64_t(sz);
  }
  return total;
}

Result<Package> PackageCENC(const Context& ctx, const std::string& packager, const std::string& outdir,
                            const std::vector<PackageInput>& inputs, const std::string& audio,
                            const std::string& key_hex, const std::string& kid_hex, int seg_dur) {
  if (inputs.empty()) return Fail("transcode: no package inputs");
  // Checked ahead of DeriveKeyID, which would turn an empty key into a valid-looking id.
  if (key_hex.empty()) return Fail("transcode: empty key");
  std::string kid = kid_hex.empty() ? DeriveKeyID(key_hex) : kid_hex;
  std::error_code ec;
  // The directory must exist before the run, because it becomes the child's working directory.
  std::filesystem::create_directories(outdir, ec);
  if (ec) return Fail("mkdir " + outdir + ": " + ec.message());

  std::vector<std::string> argv{packager};
  auto args = BuildPackagerArgs(inputs, audio, key_hex, kid, seg_dur);
  argv.insert(argv.end(), args.begin(), args.end());
  // Collects stdout and stderr together, so a failure message can end with the last of either. The
  // callbacks hold it by reference, so it must outlive the run.
  std::string both;
  proc::Options o;
  o.cwd = outdir;
  o.on_stdout = [&](std::string_view c) {
    both.append(c);
    return false;
  };
  o.on_stderr = [&](std::string_view c) {
    both.append(c);
    return false;
  };
  auto r = RunProcess(ctx, argv, o);
  if (!r.ok()) return Fail("transcode: packager: " + r.err->message() + ": " + Tail(both, 800));

  Package p;
  p.dir = outdir;
  p.master_path = (std::filesystem::path(outdir) / "master.m3u8").string();
  // A successful exit isn't taken as proof of output; the master playlist has to be there too.
  if (!std::filesystem::exists(p.master_path, ec))
    return Fail("transcode: packager produced no master: stat " + p.master_path + ": no such file or directory");
  for (const auto& in : inputs) {
    std::string v = "v";
    v += std::to_string(in.rung_index);
    std::string uri = (std::filesystem::path(in.codec) / (v + ".m3u8")).generic_string();
    // The playlist lies outside the rung's own directory, so its size isn't part of bytes.
    p.outputs.push_back({in.codec, in.rung_index, in.height, in.name, std::move(uri),
                         DirBytes((std::filesystem::path(outdir) / in.codec / v).string())});
  }
  return p;
}

}  // namespace vostrel::transcode
