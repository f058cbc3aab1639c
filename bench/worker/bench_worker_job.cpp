// Wall time of a whole local-mode worker job (ProcessJob: source download,
// ladder resolution, encoder detection, media pipeline, upload to local
// storage, finalisation in PostgreSQL) on a 60 s 1080p source, against
// /bin/sh running the same ffprobe, ffmpeg and packager commands and
// copying the outputs into a storage folder. The two sides alternate (which
// goes first swaps each round) and the ratio is of the medians. Needs
// VOSTREL_DATABASE_URL and VOSTREL_ADMIN_DATABASE_URL (bench/worker/run.sh
// starts them). VOSTREL_BENCH_ROUNDS (3), VOSTREL_BENCH_CLIP_SECS (60) and
// VOSTREL_BENCH_CLIP_SIZE (1920x1080) shrink it for a trial run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "db/db.h"
#include "db/migrate.h"
#include "direct_script.h"
#include "proc/proc.h"
#include "storage/backend.h"
#include "store/store.h"
#include "worker/worker.h"

using namespace vostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// A command counts as done only if it started and exited with code 0; the reason for anything else
// goes to stderr.
bool Run(const std::vector<std::string>& argv) {
  auto r = proc::Run(Context::Background(), argv);
  if (!r || r->code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}
// The fixed 1 serves as main's exit code. The lambdas below that return bool compare it with 0,
// which turns the same call into false.
int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}
}  // namespace

int main() {
  // The admin URL is used for the migrations alone; the store's pool connects with the other one.
  const char* app = getenv("VOSTREL_DATABASE_URL");
  const char* admin = getenv("VOSTREL_ADMIN_DATABASE_URL");
  if (!app || !admin) {
    std::fprintf(stderr, "set VOSTREL_DATABASE_URL and VOSTREL_ADMIN_DATABASE_URL (scripts/services start DIR)\n");
    return 2;
  }
  std::string packager = transcode::ResolvePackagerBin();
#ifdef VOSTREL_PACKAGER_PATH
  if (packager.empty()) packager = VOSTREL_PACKAGER_PATH;
#endif
  int rounds = 3;
  if (const char* r = getenv("VOSTREL_BENCH_ROUNDS")) rounds = std::max(1, atoi(r));
  int secs = 60;
  // Text without a number parses as 0 and so becomes 2 seconds, the shortest clip accepted.
  if (const char* c = getenv("VOSTREL_BENCH_CLIP_SECS")) secs = std::max(2, atoi(c));
  std::string size = "1920x1080";
  if (const char* c = getenv("VOSTREL_BENCH_CLIP_SIZE")) size = c;
  int width = 0, height = 0;
  // Both numbers must parse: "1280x720" gives two conversions, while "1280" gives one and is
  // refused. The text goes to ffmpeg and the numbers into the probe row, so they have to describe
  // the same frame size.
  if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "VOSTREL_BENCH_CLIP_SIZE: want WIDTHxHEIGHT, got %s\n", size.c_str());
    return 2;
  }
  auto bg = Context::Background();
  // Migrations come before the pool and the store, whose queries need the tables to exist.
  if (auto st = db::Migrate(admin); !st) return fail("migrate", st.error());
  auto pool = db::Connect(bg, app);
  if (!pool) return fail("db", pool.error());
  auto data = store::New(*pool, store::Options{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"});
  if (!data) return fail("store", data.error());
  store::Store st = *data;

  std::string tmpl = (fs::temp_directory_path() / "vostrel-bench-job-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string root = dir + "/storage";
  auto be = storage::NewLocal(root);
  if (!be) return fail("storage", be.error());

  // Part of a fresh UUID goes into the slug, so repeated runs against one database create tenants
  // with different slugs.
  auto tenant = st.queries.CreateTenant(bg, {.name = "Bench", .slug = "bench-" + Uuid::New().String().substr(0, 8)});
  if (!tenant) return fail("tenant", tenant.error());
  Uuid tid = tenant->id, asset;
  (void)st.queries.SetTenantCapabilities(bg, {.id = tid, .capabilities = {R"({"rendition_downloads":true})"}});
  std::string source_key;
  // The asset and its video row are written in one tenant transaction. asset and source_key are
  // set inside it but declared outside, because the source path and every later job need them.
  auto made = st.WithTenantTx(bg, tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateAsset(bg, {.tenant_id = tid, .name = "bench"}));
    asset = a.id;
    source_key = "t/" + tid.String() + "/assets/" + asset.String() + "/source.mp4";
    VOSTREL_TRY(
        q.CreateStreamVideo(bg, {.asset_id = asset, .tenant_id = tid, .status = "probing", .source_key = source_key}));
    // The probe result is filled in by hand from the same secs, width and height that the ffmpeg
    // call below uses; changing one without the other would make the row disagree with the clip.
    return q.SetStreamVideoProbe(bg, {.asset_id = asset,
                                      .duration_secs = double(secs),
                                      .width = width,
                                      .height = height,
                                      .video_codec = "h264",
                                      .audio_codec = "aac",
                                      .metadata = {"{}"}});
  });
  if (!made) return fail("asset", made.error());
  // The clip is written straight into the storage folder instead of through the backend, so this
  // path must match where the local backend looks up source_key.
  std::string src = root + "/" + source_key;
  fs::create_directories(fs::path(src).parent_path());
  std::printf("making a %d s %s source...\n", secs, size.c_str());
  std::fflush(stdout);
  std::string d = std::to_string(secs);
  // Picture and tone get the same duration, so both streams end together. The clip is made once,
  // before any timing, and serves all rounds.
  if (!Run({"ffmpeg", "-v",      "error",    "-y",
            "-f",     "lavfi",   "-i",       "testsrc2=size=" + size + ":rate=30:duration=" + d,
            "-f",     "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=" + d,
            "-c:v",   "libx264", "-preset",  "veryfast",
            "-crf",   "20",      "-pix_fmt", "yuv420p",
            "-c:a",   "aac",     "-b:a",     "128k",
            src}))
    return 1;

  // One worker serves every round. CPUEncoder is passed because Script builds its commands with
  // SoftwareEncoder; another choice here would have the two sides encode differently.
  worker::Worker w(st, *be, nullptr, std::make_shared<events::Emitter>(st, nullptr), transcode::CPUEncoder(),
                   {.packager_bin = packager});

  // The same commands for the ladder the job resolves (the default one, all
  // rungs fit a 1080p source), with the download and upload as copies.
  worker::PipelineInput in;
  in.ladder = transcode::Ladder{transcode::DefaultLadder()};
  in.key_hex = "00112233445566778899aabbccddeeff";
  in.duration_secs = secs;
  // Script remuxes every rendition without reading this flag; on the worker's side the tenant
  // capability of the same name is set above.
  in.rendition_downloads = true;
  // Only builds text. The script copies the source in, runs the media commands on that copy, then
  // copies the results out, in the place of the job's download and upload.
  auto direct_script = [&](const std::string& out) {
    worker::PipelineInput d = in;
    d.source_path = dir + "/direct-src.mp4";
    d.output_dir = out;
    std::string s = "cp " + benchscript::Quote(src) + " " + benchscript::Quote(d.source_path) + "\n";
    s += benchscript::Script(d, packager, dir + "/direct-job");
    std::string dst = dir + "/direct-storage";
    // The folder is emptied first so each round copies into a new one. The trailing "/." copies
    // the contents of the output folder, not the folder itself.
    s += "rm -rf " + benchscript::Quote(dst) + " && mkdir -p " + benchscript::Quote(dst) + " && cp -r " +
         benchscript::Quote(out) + "/. " + benchscript::Quote(dst) + "/\n";
    s += "rm -f " + benchscript::Quote(d.source_path) + "\n";
    return s;
  };

  std::vector<double> ours, direct;
  // Takes its vector by value, so sorting leaves the recorded round order alone. An even count
  // averages the middle pair: 10, 14, 12, 20 gives 13. It needs at least one element, which the
  // minimum of one round provides.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  auto run_direct = [&]() -> bool {
    std::string out = dir + "/direct";
    // Done before the clock starts, unlike the clearing of direct-storage, which is part of the
    // timed script.
    fs::remove_all(out);
    std::string script = dir + "/direct.sh";
    std::ofstream(script) << direct_script(out);
    auto t0 = Clock::now();
    if (!Run({"sh", script})) return false;
    direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
  };
  // Each round creates a new job row for the same asset, outside the timed part, and then calls
  // ProcessJob directly with a hand-built message. The ids in that message must name the rows
  // created here and above.
  auto run_ours = [&]() -> bool {
    Uuid job;
    auto mk = st.WithTenantTx(bg, tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto j, q.CreateJob(bg, {.tenant_id = tid,
                                              .asset_id = asset,
                                              .type = "transcode",
                                              .status = "queued",
                                              .preset = "default",
                                              .profile_id = std::nullopt,
                                              .audio_track_id = std::nullopt}));
      job = j.id;
      return Ok();
    });
    if (!mk) return fail("job", mk.error()) == 0;
    auto t0 = Clock::now();
    auto r = w.ProcessJob(bg, {.entry_id = "0-1",
                               .job_id = job.String(),
                               .tenant_id = tid.String(),
                               .asset_id = asset.String(),
                               .preset = "default",
                               .deliveries = 0});
    // Read before the result is checked, so printing an error is not timed; a failed run adds
    // nothing to ours.
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) return fail("job run", r.error()) == 0;
    ours.push_back(t);
    return true;
  };
  for (int i = 0; i < rounds; ++i) {
    // Even rounds start with the direct side. If ok is true, both sides have stored a time, which
    // the back() calls below rely on.
    bool ok = i % 2 == 0 ? run_direct() && run_ours() : run_ours() && run_direct();
    if (!ok) return 1;
    std::printf("round %d (%s first): worker job %.2f s, direct %.2f s\n", i + 1, i % 2 == 0 ? "direct" : "worker",
                ours.back(), direct.back());
    std::fflush(stdout);
  }
  std::printf(
      "worker job (%d s %s, default ladder, audio, cbcs CMAF, thumbnails, MP4s, upload, finalise), "
      "%d round(s): worker median %.2f s, direct median %.2f s\n",
      secs, size.c_str(), rounds, median(ours), median(direct));
  // Above 1 the worker is slower: medians of 21 s and 20 s print 1.050.
  std::printf("ratio: %.3f (goal 1.05)\n", median(ours) / median(direct));
  fs::remove_all(dir);
  return 0;
}
