#include "logging/logging.h"

#include <gtest/gtest.h>

#include <thread>

#include "wire/json.h"

namespace {
using namespace vostrel;
using namespace std::chrono;
using logging::Level;

Time At() { return Time(sys_days{2024y / 5 / 6} + 7h + 8min + 9s + 123456us); }

TEST(Logging, NewChecksLevelAndFormat) {
  struct Case {
    std::string level, format, want;
  } cases[] = {
      {"", "json", "invalid log level \"\""},           {"INFO", "json", "invalid log level \"INFO\""},
      {"verbose", "", "invalid log level \"verbose\""}, {"info", "console", "invalid log format \"console\""},
      {"info", "Text", "invalid log format \"Text\""},
  };
  for (const auto& c : cases) {
    auto l = logging::New(c.level, c.format);
    ASSERT_FALSE(l) << c.level << "/" << c.format;
    EXPECT_EQ(l.error().message(), c.want);
  }
  auto j = logging::New("debug", "");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->format(), logging::Format::kJson);
  EXPECT_EQ(j->level(), Level::kDebug);
  EXPECT_EQ(logging::New("error", "text")->format(), logging::Format::kText);
}

TEST(Logging, LevelDropsLowerRecords) {
  auto out = std::make_shared<logging::StringOutput>();
  auto log = logging::New("warn", "json", out).value();
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto w = wire::Parse(lines[0]).value();
  EXPECT_EQ(w.get("level")->as_string(), "WARN");
  EXPECT_EQ(w.get("msg")->as_string(), "w");
  EXPECT_EQ(wire::Parse(lines[1])->get("level")->as_string(), "ERROR");
  EXPECT_EQ(out->Text().back(), '\n');
}

TEST(Logging, JSONRecordShape) {
  auto log = logging::New("info", "json", std::make_shared<logging::StringOutput>()).value();
  Error err("db: ping: connection refused");
  auto line = log.Render(At(), Level::kInfo, "starting <vostrel-api>",
                         {{"version", "1.0.1"},
                          {"port", 8080},
                          {"ok", true},
                          {"took", milliseconds(1500)},
                          {"err", err},
                          {"ratio", 0.25},
                          {"n", uint64_t(7)},
                          {"bad", "x\xff\n\"y\""}});
  EXPECT_EQ(line,
            "{\"time\":\"2024-05-06T07:08:09.123456Z\",\"level\":\"INFO\",\"msg\":\"starting <vostrel-api>\","
            "\"version\":\"1.0.1\",\"port\":8080,\"ok\":true,\"took\":1500000000,"
            "\"err\":\"db: ping: connection refused\",\"ratio\":0.25,\"n\":7,\"bad\":\"x\\ufffd\\n\\\"y\\\"\"}");
  ASSERT_TRUE(wire::Parse(line));
}

TEST(Logging, TextRecordShape) {
  auto log = logging::New("info", "text", std::make_shared<logging::StringOutput>()).value();
  auto line = log.Render(At(), Level::kWarn, "http server listening",
                         {{"addr", ":8080"},
                          {"v", "a b"},
                          {"q", "say \"hi\""},
                          {"eq", "k=v"},
                          {"empty", ""},
                          {"ctl", "a\tb"},
                          {"path", "C:\\tmp"},
                          {"took", seconds(90)},
                          {"n", -3},
                          {"err", Error("redis: ping: refused")}});
  EXPECT_EQ(line,
            "time=2024-05-06T07:08:09.123Z level=WARN msg=\"http server listening\" addr=:8080 v=\"a b\" "
            "q=\"say \\\"hi\\\"\" eq=\"k=v\" empty=\"\" ctl=\"a\\tb\" path=C:\\tmp took=1m30s n=-3 "
            "err=\"redis: ping: refused\"");
}

TEST(Logging, WithAddsAttributesFirst) {
  auto out = std::make_shared<logging::StringOutput>();
  auto base = logging::New("info", "text", out).value();
  auto child = base.With({{"component", "usage"}});
  child.Info("flush", {{"rows", 3}});
  base.Info("plain");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" msg=flush component=usage rows=3"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("component"), std::string::npos);
}

TEST(Logging, ConcurrentWritersKeepLinesWhole) {
  auto out = std::make_shared<logging::StringOutput>();
  auto log = logging::New("info", "json", out).value();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  for (auto& t : ts) t.join();
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(wire::Parse(l)) << l;
}

TEST(Logging, DiscardDropsEverything) {
  auto d = logging::Discard();
  EXPECT_FALSE(d->Enabled(Level::kError));
  d->Error("nothing", {{"k", 1}});
}

TEST(Logging, ProcessDefault) {
  auto out = std::make_shared<logging::StringOutput>();
  logging::SetDefault(logging::New("debug", "text", out).value());
  logging::Default().Debug("hello", {{"k", "v"}});
  EXPECT_NE(out->Text().find("level=DEBUG msg=hello k=v"), std::string::npos);
  logging::SetDefault(logging::Logger());
}

}  // namespace
