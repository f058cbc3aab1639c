// Chromium plays the packager's cbcs output through MSE and ClearKey: H.264,
// AV1 (one tile and four) and AAC decode with the right key and fail with a
// wrong one. Chromium's MP4 parser is stricter than ffmpeg's, so this checks
// the protection boxes and subsample maps as a browser reads them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_packager_browser_test {

namespace fs = std::filesystem;

namespace {

// Both strings go to the packager's --keys and into the page, so the two sides agree on them. They
// must stay hex with an even number of digits, because the page cuts them into pairs and parses
// each pair as one byte.
const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kKid = "0123456789abcdef0123456789abcdef";

// A shell that was killed or could not be started gives -1, so comparing with 0 catches that as
// well as a plain failing exit code.
int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Single quotes keep the shell from expanding $Number$ in the segment templates. The string must
// not contain a single quote itself.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// Starts a program in its own process group; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  // A failed fork returns -1 to the caller, which Stop ignores. In the child, setpgid makes the
  // pid double as the group id, and Stop relies on that.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    // execvp wants a null-terminated array of mutable pointers. They borrow from the strings in
    // argv, which live until the new program replaces the child. If exec fails, _exit leaves
    // without running the exit handlers or flushing the stdio buffers copied from the test
    // process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The negative pid kills the whole group, so the browser's helper processes in it go too; waitpid
// then reaps the leader. The guard matters: 0 would signal the test's own group, and -1 would turn
// into process 1.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Binding to port 0 lets the system pick a free port, which the test learns from the port file.
// That file and result.json are written under a temporary name and then renamed, because the test
// polls only for existence and must not read a half-written file. A POST to any path is stored as
// the result.
const char* kServer = R"PY(
import http.server, os, sys
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def do_POST(self):
        n = int(self.headers['Content-Length'])
        body = self.rfile.read(n)
        with open(os.path.join(root, 'result.tmp'), 'wb') as f: f.write(body)
        os.replace(os.path.join(root, 'result.tmp'), os.path.join(root, 'result.json'))
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
with open(os.path.join(root, 'port.tmp'), 'w') as f: f.write(str(s.server_address[1]))
os.replace(os.path.join(root, 'port.tmp'), os.path.join(root, 'port'))
s.serve_forever()
)PY";

// Each row of %TESTS% is played three times: clear, encrypted with the right key, and encrypted
// with BAD. The media keys are attached before the source, so they are in place when the init
// segment raises the encrypted event; the session then answers its own license request with the
// key under test. Appends wait for updateend because a SourceBuffer refuses data while it is
// updating. A run that throws or takes longer than twice the wait is recorded as an exception, and
// the results are posted once, after the last run.
const char* kPage = R"HTML(<!doctype html><html><body><script>
const KID = '%KID%', KEY = '%KEY%', BAD = 'ffeeddccbbaa99887766554433221100';
const b64u = h => btoa(String.fromCharCode(...h.match(/../g).map(x => parseInt(x, 16)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const results = {};
const get = async u => { const r = await fetch(u); if (!r.ok) throw new Error(u + ' ' + r.status); return r.arrayBuffer(); };
const append = (sb, b) => new Promise((res, rej) => { sb.addEventListener('updateend', res, {once: true}); sb.addEventListener('error', rej, {once: true}); sb.appendBuffer(b); });
async function run(name, dir, track, mime, segments, key, kind) {
  const v = document.createElement('video'); v.muted = true; document.body.appendChild(v);
  if (key) {
    const cfg = {initDataTypes: ['cenc'], sessionTypes: ['temporary']};
    cfg[kind + 'Capabilities'] = [{contentType: mime, encryptionScheme: 'cbcs'}];
    const access = await navigator.requestMediaKeySystemAccess('org.w3.clearkey', [cfg]);
    const keys = await access.createMediaKeys(); await v.setMediaKeys(keys);
    v.addEventListener('encrypted', e => {
      const s = keys.createSession();
      s.addEventListener('message', () => s.update(new TextEncoder().encode(JSON.stringify({keys: [{kty: 'oct', kid: b64u(KID), k: b64u(key)}], type: 'temporary'}))));
      s.generateRequest(e.initDataType, e.initData);
    });
  }
  const ms = new MediaSource(); v.src = URL.createObjectURL(ms);
  await new Promise(r => ms.addEventListener('sourceopen', r, {once: true}));
  const sb = ms.addSourceBuffer(mime);
  await append(sb, await get(`${dir}/${track}/init.mp4`));
  for (const s of segments) await append(sb, await get(`${dir}/${track}/${s}`));
  ms.endOfStream();
  const out = {buffered_end: sb.buffered.end(sb.buffered.length - 1)};
  await v.play().catch(e => out.play_error = String(e));
  // Play until a second has gone by on the element's clock, not the page's:
  // on a loaded machine a fixed pause saw less than half of it played.
  const until = performance.now() + %WAIT_MS%;
  while (v.currentTime < 1 && !v.error && !v.ended && performance.now() < until) await new Promise(r => setTimeout(r, 50));
  out.time = v.currentTime;
  if (kind === 'video') out.frames = v.getVideoPlaybackQuality().totalVideoFrames;
  out.error = v.error ? v.error.code + ' ' + v.error.message : null;
  results[name] = out;
  v.remove();
}
(async () => {
  for (const [name, track, mime, segs, kind] of %TESTS%) {
    for (const [tag, dir, key] of [['clear', 'clear', null], ['enc', 'enc', KEY], ['bad', 'enc', BAD]]) {
      const id = name + '_' + tag;
      try {
        await Promise.race([run(id, dir, track, mime, segs, key, kind), new Promise((_, rej) => setTimeout(() => rej(new Error('timeout')), 2 * %WAIT_MS%))]);
      } catch (e) { results[id] = Object.assign(results[id] || {}, {exception: String(e)}); }
    }
  }
  await fetch('/result', {method: 'POST', body: JSON.stringify(results)});
})();
</script></body></html>)HTML";

// The search restarts from the beginning after each substitution, so the new text must not contain
// the placeholder or the loop would not end. Replacing all occurrences matters for %WAIT_MS%,
// which the page uses twice.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
  return s;
}

// Builds a JavaScript array literal of the segment names, in playing order. The init segment is
// left out by its extension, and the other names must start with a number or stoi throws.
std::string Segments(const fs::path& dir) {
  std::vector<int> numbers;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".m4s") numbers.push_back(std::stoi(e.path().stem().string()));
  }
  // Directory order is unspecified, and sorting the names as text would put 10.m4s before 2.m4s.
  std::sort(numbers.begin(), numbers.end());
  std::string out = "[";
  // A length above 1 means something already follows the bracket, so 1 and 2 give
  // ['1.m4s','2.m4s'].
  for (int n : numbers) out += (out.size() > 1 ? ",'" : "'") + std::to_string(n) + ".m4s'";
  return out + "]";
}

TEST(PackagerBrowser, ChromiumDecryptsWithClearKey) {
  if (Sh("command -v chromium >/dev/null && command -v ffmpeg >/dev/null && command -v python3 >/dev/null") != 0)
    GTEST_SKIP() << "needs chromium, ffmpeg and python3";
  const char* bin = std::getenv("VOSTREL_TEST_BIN");
  const std::string packager = std::string(bin ? bin : "build/bin") + "/packager";
  // The pid keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vostrel-packager-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -pix_fmt yuv420p ";
  // At 25 fps, -g 25 puts a keyframe at least once a second, so the packager can cut at its
  // one-second segment length. B-frames make decode order differ from display order.
  ASSERT_EQ(Sh(src + "-c:v libx264 -g 25 -bf 2 " + Q(d + "/h264.mp4")), 0);
  ASSERT_EQ(Sh(src + "-c:v libsvtav1 -preset 10 -g 25 " + Q(d + "/av1.mp4") + " >/dev/null 2>&1"), 0);
  // libaom takes the tile options as base-2 logarithms, so 1 and 1 mean two columns by two rows,
  // four tiles in all.
  ASSERT_EQ(
      Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -pix_fmt yuv420p -c:v libaom-av1 "
         "-cpu-used 8 -tile-columns 1 -tile-rows 1 -g 25 " +
         Q(d + "/av1t.mp4")),
      0);
  ASSERT_EQ(Sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 2 -c:a aac " +
               Q(d + "/audio.m4a")),
            0);
  std::string streams;
  // Inputs are absolute and outputs relative, so the same arguments serve both packager runs
  // below, each started in its own directory.
  for (const auto& [in, name] : std::vector<std::pair<std::string, std::string>>{
           {"h264.mp4", "h264/v0"}, {"av1.mp4", "av1/v0"}, {"av1t.mp4", "av1/v1"}}) {
    streams += " " + Q("in=" + d + "/" + in + ",stream=video,init_segment=" + name +
                       "/init.mp4,segment_template=" + name + "/$Number$.m4s,playlist_name=" + name + ".m3u8");
  }
  streams += " " + Q("in=" + d +
                     "/audio.m4a,stream=audio,init_segment=audio/init.mp4,segment_template=audio/$Number$.m4s,"
                     "playlist_name=audio/a.m3u8,hls_group_id=audio,hls_name=AUDIO");
  const std::string tail = " --segment_duration 1 --hls_master_playlist_output master.m3u8 --hls_playlist_type VOD";
  ASSERT_EQ(Sh("mkdir -p " + Q(d + "/enc") + " && cd " + Q(d + "/enc") + " && " + Q(packager) + streams +
               " --enable_raw_key_encryption --keys " + Q("label=:key_id=" + kKid + ":key=" + kKey) +
               " --protection_scheme cbcs" + tail),
            0);
  // The clear copy is the control: if it fails to play too, the fault is not in the encryption.
  ASSERT_EQ(Sh("mkdir -p " + Q(d + "/clear") + " && cd " + Q(d + "/clear") + " && " + Q(packager) + streams + tail), 0);

  // Finds the variant's URI line in the master playlist and walks back to the nearest CODECS
  // attribute, whose opening text is 8 characters long. The list names video before audio, so
  // avc1.64000d,mp4a.40.2 yields avc1.64000d.
  auto codec = [&](const std::string& playlist) {
    std::ifstream in(dir / "enc" / "master.m3u8");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string m = ss.str();
    size_t at = m.find("\n" + playlist + "\n");
    size_t start = m.rfind("CODECS=\"", at) + 8;
    std::string both = m.substr(start, m.find('"', start) - start);
    return both.substr(0, both.find(','));
  };
  std::string tests = "[";
  // The columns must keep the order in which the page unpacks them: name, track, MIME type,
  // segments, kind. The segment list comes from the encrypted output but is used for the clear one
  // as well, so both runs must produce the same file names.
  tests += "['h264','h264/v0','video/mp4; codecs=\"" + codec("h264/v0.m3u8") + "\"'," + Segments(dir / "enc/h264/v0") +
           ",'video'],";
  tests += "['av1','av1/v0','video/mp4; codecs=\"" + codec("av1/v0.m3u8") + "\"'," + Segments(dir / "enc/av1/v0") +
           ",'video'],";
  tests += "['av1tiles','av1/v1','video/mp4; codecs=\"" + codec("av1/v1.m3u8") + "\"'," + Segments(dir / "enc/av1/v1") +
           ",'video'],";
  // Audio is a rendition without a variant line of its own, so codec() cannot look it up and the
  // string is fixed.
  tests += "['aac','audio','audio/mp4; codecs=\"mp4a.40.2\"'," + Segments(dir / "enc/audio") + ",'audio']]";
  const std::string wait_ms = std::to_string(vostrel::testsupport::Scaled(std::chrono::seconds(10)).count());
  // The temporary stream closes at the end of the statement, so the page is complete on disk
  // before the server starts.
  std::ofstream(dir / "index.html") << Replace(
      Replace(Replace(Replace(kPage, "%KID%", kKid), "%KEY%", kKey), "%TESTS%", tests), "%WAIT_MS%", wait_ms);
  std::ofstream(dir / "server.py") << kServer;

  pid_t server = Spawn({"python3", (dir / "server.py").string(), d}, dir / "server.log");
  for (auto until = std::chrono::steady_clock::now() + vostrel::testsupport::Scaled(std::chrono::seconds(10));
       !fs::exists(dir / "port") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string port;
  // If the wait ran out, the file is missing and port stays empty, which the next assertion
  // reports.
  std::ifstream(dir / "port") >> port;
  ASSERT_FALSE(port.empty()) << "test server did not start";
  // The autoplay flag lets the page call play() without a click. The loopback origin counts as a
  // secure context, which Encrypted Media Extensions require.
  pid_t browser = Spawn(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
       "--user-data-dir=" + d + "/profile", "http://127.0.0.1:" + port + "/index.html"},
      dir / "chromium.log");
  for (auto until = std::chrono::steady_clock::now() + vostrel::testsupport::Scaled(std::chrono::seconds(180));
       !fs::exists(dir / "result.json") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Both programs are stopped before the result is checked, so a failed assertion below leaves
  // neither running.
  Stop(browser);
  Stop(server);
  ASSERT_TRUE(fs::exists(dir / "result.json")) << "no result from the page";
  std::ifstream in(dir / "result.json");
  // With exceptions off, malformed JSON gives a discarded value to assert on instead of throwing.
  nlohmann::json r = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  // These names and tags must match the ids the page builds, such as av1tiles_enc.
  for (const std::string name : {"h264", "av1", "av1tiles", "aac"}) {
    for (const std::string tag : {"clear", "enc"}) {
      SCOPED_TRACE(name + "_" + tag);
      const auto& o = r[name + "_" + tag];
      EXPECT_FALSE(o.contains("exception")) << o.dump();
      EXPECT_TRUE(o["error"].is_null()) << o.dump();
      // The page aims for one second of playback; half a second is enough to pass, and more than
      // 10 frames is about 0.4 s at 25 fps.
      EXPECT_GT(o.value("time", 0.0), 0.5) << o.dump();
      if (name != "aac") {
        EXPECT_GT(o.value("frames", 0), 10) << o.dump();
      }
    }
    // A wrong key gives undecodable media, so the element fails.
    const auto& bad = r[name + "_bad"];
    EXPECT_TRUE(bad.contains("exception") || !bad["error"].is_null()) << name << ": " << bad.dump();
  }
  // After a failure the directory stays, with the media, playlists and both logs for diagnosis.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace

}  // namespace e2e_packager_browser_test
