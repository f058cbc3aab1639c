// The worker's scratch folder: a killed worker's folder (85 MB of encodes in
// the review) goes when the next worker starts; a live worker's never does.
#include "worker/scratch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/timing.h"

namespace fs = std::filesystem;
using vostrel::worker::Scratch;

namespace {

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scratch, AKilledWorkersFolderGoesAndALiveOnesStays) {
  char t[] = "/tmp/vostrel-scratch-test-XXXXXX";
  fs::path parent = mkdtemp(t);
  // A worker process with a job under way, killed with SIGKILL.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Scratch::Claim(parent.string());
    if (!s) _exit(1);
    std::ofstream(fs::path(s->path()) / "mez.mp4") << std::string(4096, 'x');
    std::ofstream(parent / "ready") << s->path();
    pause();
    _exit(0);
  }
  for (auto until = std::chrono::steady_clock::now() + vostrel::testsupport::Scaled(std::chrono::seconds(10));
       !fs::exists(parent / "ready") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(parent / "ready"));
  fs::remove(parent / "ready");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  auto live = Scratch::Claim(parent.string());  // a worker still running
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->removed(), 1);
  fs::create_directories(parent / "vostrel-hls-abc");            // not a scratch folder
  fs::create_directories(parent / "vostrel-worker.1.starting");  // no lock yet, just made
  fs::create_directories(parent / "vostrel-worker.2.old");       // no lock, long dead
  fs::last_write_time(parent / "vostrel-worker.2.old", fs::file_time_type::clock::now() - std::chrono::minutes(5));

  auto next = Scratch::Claim(parent.string());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->removed(), 1);
  auto names = Names(parent);
  std::vector<std::string> want = {"vostrel-hls-abc", "vostrel-worker.1.starting",
                                   fs::path(live->path()).filename().string(),
                                   fs::path(next->path()).filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  std::string mine = next->path();
  { Scratch gone = std::move(*next); }
  EXPECT_FALSE(fs::exists(mine));  // a worker that stops cleanly removes its own
  fs::remove_all(parent);
}

}  // namespace
