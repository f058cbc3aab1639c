// The sampler over a copy of a fixture /proc tree: each reading, the rates
// between two samples, and what a missing or reset file gives.
#include "hostmetrics/hostmetrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "wire/json.h"

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
// Gives each test its own copy of the fixture files, so it can overwrite or delete them without
// touching the originals.
class FixtureTree {
 public:
  FixtureTree() {
    // The process id keeps parallel runs apart, and the object's address keeps apart trees alive
    // in one process.
    dir_ = fs::temp_directory_path() / ("vostrel-hostmetrics-" + std::to_string(getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    // A leftover directory of the same name would make the copy fail on files that already exist.
    fs::remove_all(dir_);
    fs::copy(fs::path(VOSTREL_FIXTURE_DIR), dir_, fs::copy_options::recursive);
  }
  ~FixtureTree() { fs::remove_all(dir_); }
  hostmetrics::Sources sources() const { return {(dir_ / "proc").string(), (dir_ / "os-release").string()}; }
  // The stream is a temporary that is closed at the end of the statement, so the text is in the
  // file before the next Sample reads it.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir_ / rel) << text; }
  void remove(const std::string& rel) const { fs::remove(dir_ / rel); }
  std::string dir() const { return dir_.string(); }

 private:
  fs::path dir_;
};

// Two heading lines come first, as in the real file. On the eth0 line the receive bytes are the
// first number and the transmit bytes the ninth, with seven fillers between them.
std::string netDev(uint64_t rx, uint64_t tx) {
  return "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n  eth0: " + std::to_string(rx) +
         " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}
}  // namespace

TEST(HostSampler, ReadsEveryFigureOfTheTree) {
  FixtureTree t;
  hostmetrics::Sampler s(t.dir(), t.sources());
  auto h = s.Sample(Context::Background());
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "debian 12");
  EXPECT_EQ(h.uptime_secs, 3600u);
  EXPECT_EQ(h.cpu_cores, 2);
  EXPECT_DOUBLE_EQ(h.cpu_percent, 40.0);  // 400 busy of 1000 since boot
  EXPECT_DOUBLE_EQ(h.load1, 0.75);
  // The file counts in KiB and the sampler reports bytes, hence the factor 1024.
  EXPECT_EQ(h.mem_total, 8000000ull * 1024);
  EXPECT_EQ(h.mem_used, 2000000ull * 1024);  // total minus available
  EXPECT_GT(h.disk_total, 0u);
  EXPECT_LE(h.disk_used, h.disk_total);
  EXPECT_EQ(h.net_rx_bytes_s, 0);  // the first sample has no baseline
  EXPECT_EQ(h.net_tx_bytes_s, 0);
  EXPECT_GT(h.sampled_at.time_since_epoch().count(), 0);

  auto keys = wire::Marshal(h);
  EXPECT_LT(keys.find("\"os\""), keys.find("\"platform\""));
  EXPECT_NE(keys.find("\"net_rx_bytes_s\""), std::string::npos);
  EXPECT_NE(keys.find("\"sampled_at\""), std::string::npos);
}

TEST(HostSampler, RatesCoverTheIntervalAndACounterResetReadsZero) {
  FixtureTree t;
  hostmetrics::Sampler s(t.dir(), t.sources());
  // Written before the first sample, which then serves as the baseline for the rates.
  t.write("proc/net/dev", netDev(1000, 5000));
  s.Sample(Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.write("proc/net/dev", netDev(1000 + 100000, 5000 + 50000));
  t.write("proc/stat", "cpu  400 0 200 900 100 0 0 0\ncpu0 1 1 1 1\n");  // +200 busy, +400 idle
  auto h = s.Sample(Context::Background());
  EXPECT_GT(h.net_rx_bytes_s, 0);
  // At least 50 ms pass, so the rate can't exceed 100000 / 0.05 = 2000000. A slow machine may take
  // much longer, so the only lower bound is zero.
  EXPECT_LT(h.net_rx_bytes_s, 100000 / 0.05 + 1);
  // Both rates divide by the same interval, so their ratio is 100000 / 50000 = 2 however long the
  // sleep took.
  EXPECT_NEAR(h.net_rx_bytes_s / h.net_tx_bytes_s, 2.0, 1e-9);
  // Only the change counts: 200 of 600 is 33.3 percent, where the totals since boot would give 600
  // of 1600, or 37.5.
  EXPECT_NEAR(h.cpu_percent, 100.0 * 200 / 600, 1e-9);

  // Receive counter went down (an interface went away): that direction reads 0.
  t.write("proc/net/dev", netDev(10, 5000 + 60000));
  auto after = s.Sample(Context::Background());
  EXPECT_EQ(after.net_rx_bytes_s, 0);
  // Transmit still rose, from 55000 to 65000, so a reset in one direction leaves the other's rate
  // intact.
  EXPECT_GT(after.net_tx_bytes_s, 0);
}

TEST(HostSampler, MissingFilesLeaveTheirFieldsAtZero) {
  FixtureTree t;
  for (auto f : {"proc/stat", "proc/meminfo", "proc/loadavg", "proc/uptime", "proc/net/dev", "os-release"}) t.remove(f);
  // The disk path doesn't exist either, so the disk figures are tested along with the deleted
  // files.
  hostmetrics::Sampler s(t.dir() + "/no-such-dir", t.sources());
  auto h = s.Sample(Context::Background());
  EXPECT_EQ(h.platform, "");
  EXPECT_EQ(h.cpu_cores, 0);
  EXPECT_EQ(h.cpu_percent, 0);
  EXPECT_EQ(h.mem_total, 0u);
  EXPECT_EQ(h.uptime_secs, 0u);
  EXPECT_EQ(h.disk_total, 0u);
  EXPECT_EQ(h.net_rx_bytes_s, 0);
}
