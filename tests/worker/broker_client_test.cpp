// The broker-mode loop against a fake broker: what it posts, when it waits,
// and what it does with each answer. The computation is a stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "logging/logging.h"
#include "storage/backend.h"
#include "support/timing.h"
#include "testproc/tinyserver.h"
#include "worker/broker.h"

// Own namespace: the file shares a unity batch with other suites.
namespace worker_broker_client_test {

using namespace vostrel;
using json = nlohmann::json;

namespace {
Context bg() { return Context::Background(); }

// One recorded request. The raw text is kept whole and taken apart only on demand, so a test can
// check exact bytes as well as parsed values.
struct Seen {
  std::string target, raw;
  std::string header(const std::string& name) const {
    auto p = raw.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "<none>";
    p += name.size() + 4;
    return raw.substr(p, raw.find("\r\n", p) - p);
  }
  // Parsing with exceptions off turns an empty or malformed body into a discarded value, so a
  // comparison fails in the test instead of throwing.
  json body() const {
    auto p = raw.find("\r\n\r\n");
    return json::parse(raw.substr(p + 4), nullptr, false);
  }
};

// A broker whose answers per path are set by the test; it records every request.
struct FakeBroker {
  // The request is recorded before its answer is looked up, so a call to a path the test never set
  // still shows up in the sequence, answered with 404. The match is on the exact target string.
  FakeBroker()
      : srv([this](const std::string& target, const std::string& raw) {
          std::lock_guard lk(mu);
          seen.push_back({target, raw});
          auto it = answers.find(target);
          if (it == answers.end()) return testproc::HttpAnswer(404, R"({"error":"no route"})");
          return testproc::HttpAnswer(it->second.first, it->second.second);
        }) {}
  // Hands over the recorded requests and leaves the list empty, so each call covers only what
  // arrived since the one before. Tests with several phases depend on this for their indexes and
  // counts.
  std::vector<Seen> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  // Guards the request list and the answers inside the handler. Tests change answers without it,
  // so they must do so only between runs, when no request is under way.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<Seen> seen;
  // Must stay the last member: its handler uses the mutex, the map and the list, which are built
  // before it and destroyed after it.
  testproc::TinyServer srv;
};

// The claim most tests start from. Its output prefix ends in "/hls", from which the asset prefix
// is derived, and its duration of 7.5 is what a completion falls back to.
const char* kClaim =
    R"({"job_id":"J1","entry_id":"1-0","tenant_id":"T","asset_id":"A","source_key":"t/T/assets/A/source.mp4",
  "output_prefix":"t/T/assets/A/hls","duration_secs":7.5,"pertitle":false,"key_hex":"00112233445566778899aabbccddeeff",
  "iv_hex":"ffeeddccbbaa99887766554433221100","ladder":{"renditions":[{"name":"240p","height":240,"codecs":["h264"],
  "video_bitrate":"400k","audio_bitrate":"64k"}]},"rendition_downloads":true,"storage_url":"http://127.0.0.1:1","storage_token":"tok"})";

logging::Logger quiet() {
  return logging::Logger(logging::Level::kError, logging::Format::kText, logging::FileOutput(stderr));
}

// Runner options with storage, encoders and computation replaced. The computation stores its input
// through the pointer, so the vector must outlive the runner; the progress list and the result are
// copied into it.
worker::BrokerRunnerOptions opts(std::vector<worker::ComputeInput>* inputs, std::vector<int> progress,
                                 Result<worker::ComputeResult> result) {
  worker::BrokerRunnerOptions o;
  // Shorter than the error wait, so that elapsed time alone tells which of the two was taken.
  o.idle_wait = std::chrono::milliseconds(300);
  o.error_wait = std::chrono::milliseconds(600);
  // Ignores the URL and token of the claim; each job gets the same local folder, and nothing
  // contacts the claim's storage address.
  o.open_storage = [](const std::string&, const std::string&) -> Result<storage::BackendPtr> {
    return storage::NewLocal(::testing::TempDir() + "/broker-client");
  };
  o.encoders = [](const Context&, const transcode::Ladder&) { return transcode::CodecEncoders{}; };
  // The input is recorded first, then the percents are reported in order from within the call,
  // before the result is returned.
  o.compute = [=](const Context&, storage::Backend&, const worker::ComputeInput& in) -> Result<worker::ComputeResult> {
    inputs->push_back(in);
    for (int p : progress) in.on_progress(p);
    return result;
  };
  return o;
}

// Reduces requests to their paths in order of arrival, so one comparison checks the whole call
// sequence, including that nothing extra was posted.
std::vector<std::string> targets(const std::vector<Seen>& s) {
  std::vector<std::string> out;
  for (auto& x : s) out.push_back(x.target);
  return out;
}
}  // namespace

// Two runs share one broker, client and input list. The first leaves size and duration unprobed,
// the second sets them, so both sources of the completion's values are covered.
TEST(BrokerClient, RunsAClaimedJobAndReportsItsResult) {
  FakeBroker fb;
  fb.answers["/v1/broker/claim"] = {200, kClaim};
  fb.answers["/v1/broker/jobs/J1/progress"] = {500, R"({"error":"boom"})"};  // ignored
  fb.answers["/v1/broker/jobs/J1/complete"] = {200, R"({"status":"completed"})"};
  worker::BrokerIdentity id{"host-1", "linux", "1.2.3", "NVENC (h264_nvenc)", true};
  // The trailing slashes must not reach the request path: answers are found by exact target, so
  // "//v1/broker/claim" would get a 404.
  worker::BrokerClient client(fb.srv.base() + "//", "vwk_token", id);

  worker::ComputeResult res;
  // The second rendition has no file name and no bytes. In the completion its mp4_file key is left
  // out altogether, while its zero byte count is still sent.
  res.renditions = {{"240p", 240, 5000, "h264", "240p.mp4"}, {"180p", 180, 0, "h264", ""}};
  res.poster_key = "t/T/assets/A/thumbs/poster.jpg";
  res.total_bytes = 9999;
  std::vector<worker::ComputeInput> inputs;
  // Only a rise is posted. Of 5, 5, 3, 7 the first 5 and the 7 go out; the repeated 5 and the
  // lower 3 do not, which gives the two progress calls expected below.
  worker::BrokerRunner runner(quiet(), &client, opts(&inputs, {5, 5, 3, 7}, res));
  ASSERT_TRUE(runner.RunOnce(bg()));

  auto seen = fb.take();
  EXPECT_EQ(targets(seen), (std::vector<std::string>{"/v1/broker/claim", "/v1/broker/jobs/J1/progress",
                                                     "/v1/broker/jobs/J1/progress", "/v1/broker/jobs/J1/complete"}));
  EXPECT_EQ(seen[1].body(), json({{"percent", 5}}));
  EXPECT_EQ(seen[2].body(), json({{"percent", 7}}));
  // Every call carries the token and the worker's identity.
  for (auto& s : seen) {
    EXPECT_EQ(s.header("Authorization"), "Bearer vwk_token");
    EXPECT_EQ(s.header("X-Worker-Hostname"), "host-1");
    EXPECT_EQ(s.header("X-Worker-OS"), "linux");
    EXPECT_EQ(s.header("X-Worker-Version"), "1.2.3");
    EXPECT_EQ(s.header("X-Worker-Encoder"), "NVENC (h264_nvenc)");
    EXPECT_EQ(s.header("X-Worker-GPU"), "1");
  }
  EXPECT_EQ(seen[0].header("Content-Type"), "<none>");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");

  // No probed size: null; no probed duration: the claim's.
  auto body = seen[3].raw.substr(seen[3].raw.find("\r\n\r\n") + 4);
  // Compared as text, because parsing would hide the key order. The text also pins which absent
  // values are sent as empty strings and which as null.
  EXPECT_EQ(
      body,
      R"({"entry_id":"1-0","renditions":[{"name":"240p","height":240,"bytes":5000,"codec":"h264","mp4_file":"240p.mp4"},)"
      R"({"name":"180p","height":180,"bytes":0,"codec":"h264"}],"poster_key":"t/T/assets/A/thumbs/poster.jpg",)"
      R"("sprite_key":"","vtt_key":"","mp4_key":"","total_bytes":9999,"duration_secs":7.5,"width":null,"height":null,)"
      R"("video_codec":"","audio_codec":""})");

  ASSERT_EQ(inputs.size(), 1u);
  const auto& in = inputs[0];
  EXPECT_EQ(in.source_key, "t/T/assets/A/source.mp4");
  EXPECT_EQ(in.output_key, "t/T/assets/A/hls");
  // The output prefix "t/T/assets/A/hls" with its last "/hls" removed.
  EXPECT_EQ(in.asset_prefix, "t/T/assets/A");
  EXPECT_EQ(in.key_hex, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(in.duration_secs, 7.5);
  EXPECT_TRUE(in.rendition_downloads);
  ASSERT_EQ(in.ladder.renditions.size(), 1u);
  EXPECT_EQ(in.ladder.renditions[0].video_bitrate, "400k");
  EXPECT_EQ(in.ladder.renditions[0].codecs, std::vector<std::string>{"h264"});

  // Probed values win; an output prefix without "/hls" is the asset prefix.
  json other = json::parse(kClaim);
  other["output_prefix"] = "t/T/assets/A/out";
  fb.answers["/v1/broker/claim"] = {200, other.dump()};
  res.width = 320;
  res.height = 240;
  res.duration_secs = 3.25;
  // With no percents to report, this run makes two requests, claim and completion. Its input is
  // appended to the same vector and is therefore at index 1.
  worker::BrokerRunner again(quiet(), &client, opts(&inputs, {}, res));
  ASSERT_TRUE(again.RunOnce(bg()));
  seen = fb.take();
  ASSERT_EQ(seen.size(), 2u);
  auto done = seen[1].body();
  EXPECT_EQ(done["width"], 320);
  EXPECT_EQ(done["height"], 240);
  EXPECT_EQ(done["duration_secs"], 3.25);
  EXPECT_EQ(inputs[1].asset_prefix, "t/T/assets/A/out");
}

TEST(BrokerClient, FailuresAreReportedOnceAndRefusalsOnlyLogged) {
  FakeBroker fb;
  fb.answers["/v1/broker/claim"] = {200, kClaim};
  fb.answers["/v1/broker/jobs/J1/fail"] = {200, R"({"status":"failed"})"};
  // The body is padded with spaces and a newline on purpose: the error message checked further
  // down must contain it trimmed.
  fb.answers["/v1/broker/jobs/J1/complete"] = {403, "  {\"error\":\"no lease for this job\"}\n"};
  worker::BrokerClient client(fb.srv.base(), "vwk_t", {"h", "linux", "v", "CPU (libx264)", false});
  std::vector<worker::ComputeInput> inputs;

  // The computation fails: one failure report with its text.
  worker::BrokerRunner failing(quiet(), &client, opts(&inputs, {}, Fail("transcode: ffmpeg exited 1")));
  ASSERT_TRUE(failing.RunOnce(bg()));
  auto seen = fb.take();
  ASSERT_EQ(targets(seen), (std::vector<std::string>{"/v1/broker/claim", "/v1/broker/jobs/J1/fail"}));
  EXPECT_EQ(seen[1].body(), json({{"entry_id", "1-0"}, {"error", "transcode: ffmpeg exited 1"}}));
  // A worker without a GPU leaves the header out instead of sending "0".
  EXPECT_EQ(seen[0].header("X-Worker-GPU"), "<none>");

  // A refused completion is not followed by a failure report.
  worker::BrokerRunner refused(quiet(), &client, opts(&inputs, {}, worker::ComputeResult{}));
  ASSERT_TRUE(refused.RunOnce(bg()));
  EXPECT_EQ(targets(fb.take()), (std::vector<std::string>{"/v1/broker/claim", "/v1/broker/jobs/J1/complete"}));
  // RunOnce returns true even when the completion is refused, so the error text is checked by
  // calling the client directly. The job id is set because it forms the request path.
  jobs::Claim claim;
  claim.job_id = "J1";
  auto st = client.Complete(bg(), claim, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(complete status 403: {"error":"no lease for this job"})");
  // Drops the request made by the direct call, so the count of two below covers only the next run.
  fb.take();

  // A storage grant that cannot be opened is reported as such.
  auto o = opts(&inputs, {}, worker::ComputeResult{});
  // Without this hook the runner builds the storage client itself, and that client's own error
  // must arrive in the failure report behind the "scoped storage client: " prefix.
  o.open_storage = {};
  json bad = json::parse(kClaim);
  bad["storage_token"] = "";
  fb.answers["/v1/broker/claim"] = {200, bad.dump()};
  worker::BrokerRunner nogrant(quiet(), &client, o);
  ASSERT_TRUE(nogrant.RunOnce(bg()));
  seen = fb.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body()["error"], "scoped storage client: storage: scoped client requires a token");
}

// A job whose percent stands still (a long download, packaging, upload, an
// encoder starved of CPU) posts its progress again on a period: each post is
// what renews its lease and stream claim, which another worker reclaims after
// minutes without one. A repeat never posts an older percent than a rise.
TEST(BrokerClient, AJobWhosePercentStandsStillKeepsPostingIt) {
  FakeBroker fb;
  fb.answers["/v1/broker/claim"] = {200, kClaim};
  fb.answers["/v1/broker/jobs/J1/progress"] = {200, R"({"status":"ok"})"};
  fb.answers["/v1/broker/jobs/J1/complete"] = {200, R"({"status":"completed"})"};
  worker::BrokerClient client(fb.srv.base(), "vwk_t", {});
  // Counts without draining the list, and under the lock, since requests are still arriving while
  // the computation runs.
  auto posts = [&] {
    std::lock_guard lk(fb.mu);
    int n = 0;
    for (auto& s : fb.seen) n += s.target == "/v1/broker/jobs/J1/progress";
    return n;
  };
  // Polls until the count is reached or a generous deadline passes. The final recount decides, so
  // a post that lands during the last sleep still counts.
  auto wait_posts = [&](int n) {
    auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
    while (posts() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return posts() >= n;
  };
  std::vector<worker::ComputeInput> inputs;
  auto o = opts(&inputs, {}, worker::ComputeResult{});
  o.keep_every = std::chrono::milliseconds(50);
  bool before = false, after = false;
  // Blocks inside the computation, as a stalled job would, so the posts it waits for can only come
  // from the periodic repeat. The outcomes are kept in flags and checked after the run.
  o.compute = [&](const Context&, storage::Backend&, const worker::ComputeInput& in) -> Result<worker::ComputeResult> {
    before = wait_posts(2);
    in.on_progress(40);
    after = wait_posts(posts() + 2);
    return worker::ComputeResult{};
  };
  worker::BrokerRunner runner(quiet(), &client, o);
  ASSERT_TRUE(runner.RunOnce(bg()));
  EXPECT_TRUE(before) << "no repeats before the first percent";
  EXPECT_TRUE(after) << "no repeats after a rise";
  auto seen = fb.take();
  // At least the claim, two posts before the rise, two awaited after it and the completion: 1 + 2
  // + 2 + 1 = 6.
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen.front().target, "/v1/broker/claim");
  EXPECT_EQ(seen.back().target, "/v1/broker/jobs/J1/complete");
  std::vector<int> pcts;
  // Skips the first and last requests, the claim and the completion. All those between must be
  // progress posts.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    ASSERT_EQ(seen[i].target, "/v1/broker/jobs/J1/progress");
    pcts.push_back(seen[i].body()["percent"].get<int>());
  }
  // Before the computation reports anything, the repeats carry 0.
  EXPECT_EQ(pcts.front(), 0);
  EXPECT_EQ(pcts.back(), 40);
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end())) << ::testing::PrintToString(pcts);
  // The post made by the rise to 40 plus the two repeats waited for after it.
  EXPECT_GE(std::count(pcts.begin(), pcts.end(), 40), 3) << ::testing::PrintToString(pcts);
}

TEST(BrokerClient, WaitsWhenIdleAndLongerAfterAFailedClaim) {
  FakeBroker fb;
  worker::BrokerClient client(fb.srv.base(), "vwk_t", {});
  std::vector<worker::ComputeInput> inputs;
  int other_calls = 0;
  auto o = opts(&inputs, {}, worker::ComputeResult{});
  // The longer wait is far enough beyond the idle one that a loaded machine
  // does not stretch the one into the other.
  o.error_wait = o.idle_wait + testsupport::Scaled(std::chrono::seconds(1));
  // Returning false says there was no other work either, which is what leads to the idle wait. The
  // counter shows whether the runner asked.
  o.other_work = [&](const Context&) -> Result<bool> {
    ++other_calls;
    return false;
  };
  worker::BrokerRunner runner(quiet(), &client, o);
  // RunOnce returns true here even though no job was claimed. The measured time includes the
  // request, so it can exceed the wait but not fall short of it.
  auto timed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner.RunOnce(bg()));
    return std::chrono::steady_clock::now() - t0;
  };

  // Nothing waiting, nothing else to do: the idle wait.
  fb.answers["/v1/broker/claim"] = {204, ""};
  auto idle = timed();
  EXPECT_GE(idle, o.idle_wait);
  EXPECT_LT(idle, o.error_wait);
  EXPECT_EQ(other_calls, 1);

  // A failed claim: no other work asked for, the longer wait.
  fb.answers["/v1/broker/claim"] = {503, R"({"error":"claim failed"})"};
  // Only a lower bound is checked, since a slow machine can lengthen the wait but not shorten it.
  EXPECT_GE(timed(), o.error_wait);
  EXPECT_EQ(other_calls, 1);
  auto c = client.Claim(bg());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), R"(claim status 503: {"error":"claim failed"})");

  // Cancelling ends a wait at once.
  fb.answers["/v1/broker/claim"] = {204, ""};
  auto [ctx, cancel] = bg().WithCancel();
  // Far above the 5 seconds allowed below, so a timely return can only mean that the cancellation
  // cut the wait short.
  o.idle_wait = std::chrono::seconds(30);
  worker::BrokerRunner slow(quiet(), &client, o);
  // Cancels from another thread because Run blocks this one. The delay gives Run time to claim,
  // get nothing and enter its wait.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  slow.Run(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
}

}  // namespace worker_broker_client_test
