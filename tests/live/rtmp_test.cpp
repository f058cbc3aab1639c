// Our RTMP layer: AMF0, the chunk reader's header forms and faults, the
// command flow on a socket, and the FLV re-mux of what a publisher sends.
#include "live/rtmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "live/amf0.h"
#include "live/chunk.h"
#include "live/flv.h"
#include "live/ingest.h"
#include "live/peers.h"
#include "live/publisher.h"

namespace vostrel::live {
namespace {

using amf0::Value;
using namespace testing;

TEST(AMF0, ValuesEncodeAndDecodeBackUnchanged) {
  Value ecma = Value::Ecma({{"duration", Value::Num(0)}, {"encoder", Value::Str("Lavf59")}});
  ecma.ecma_count = 17;  // what a muxer announced; kept as announced
  Value arr;
  arr.type = amf0::Type::kStrictArray;
  arr.items = {Value::Num(1), Value::Str("two"), Value::Nil()};
  Value date;
  date.type = amf0::Type::kDate;
  date.number = 1.7e12;
  date.timezone = -60;
  Value longs;
  longs.type = amf0::Type::kLongString;
  longs.text = std::string(70000, 'x');
  std::vector<Value> all = {Value::Num(-2.5),
                            Value::Bool(true),
                            Value::Str(""),
                            Value::Str("héllo"),
                            Value::Nil(),
                            Value::Undef(),
                            ecma,
                            arr,
                            date,
                            longs,
                            Value::Obj({{"nested", Value::Obj({{"deep", Value::Bool(false)}})}, {"", Value::Num(3)}})};
  std::string bytes = amf0::EncodeAll(all);
  auto back = amf0::DecodeAll(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), all.size());
  EXPECT_EQ(amf0::EncodeAll(*back), bytes);
  EXPECT_EQ((*back)[6].ecma_count, 17u);
  EXPECT_EQ((*back)[10].Get("nested")->Get("deep")->boolean, false);
}

TEST(AMF0, MalformedInputIsRefusedWithoutReadingPastIt) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += std::string("\x0a\x00\x00\x00\x01", 5);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"short number", std::string("\x00\x40\x00", 3)},
      {"string longer than the data", std::string("\x02\x00\x10"
                                                  "abc",
                                                  6)},
      {"object without its end", std::string("\x03\x00\x01k\x00", 5)},
      {"reference", std::string("\x07\x00\x01", 3)},
      {"AMF3 switch", std::string("\x11\x04\x01", 3)},
      {"strict array count beyond the data", std::string("\x0a\xff\xff\xff\xff\x05", 6)},
      {"nesting too deep", deep},
      {"long string length beyond the data", std::string("\x0c\xff\xff\xff\xf0"
                                                         "a",
                                                         6)},
  };
  for (const auto& c : cases) {
    amf0::Decoder d(c.bytes);
    EXPECT_FALSE(d.Next()) << c.name;
    EXPECT_FALSE(d.Error().empty()) << c.name;
  }
}

class StringSource : public rtmp::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  bool ReadFull(char* p, size_t n) override {
    if (s_.size() - pos_ < n) return false;
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::string Error() const override { return "EOF"; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::vector<rtmp::Message> readAll(const std::string& bytes, std::string* err = nullptr) {
  StringSource src(bytes);
  rtmp::ChunkReader r(src);
  std::vector<rtmp::Message> out;
  rtmp::Message m;
  while (r.Next(m)) out.push_back(m);
  if (err) *err = r.Error();
  return out;
}

TEST(ChunkReader, AllHeaderFormsExtendedTimestampsAndLongChunkStreamIds) {
  ChunkEncoder enc;
  std::string big(1000, 'v');  // eight chunks of 128
  struct M {
    uint32_t csid;
    uint8_t type;
    uint32_t ts;
    std::string payload;
  } ms[] = {
      {6, 9, 0, big},                                        // form 0, continued by form 3
      {6, 9, 33, big},                                       // form 2: same length and type
      {6, 9, 66, big},                                       // form 3: same delta
      {6, 9, 100, "short"},                                  // form 1: other length
      {4, 8, 0x1000000, "audio"},                            // form 0 with an extended timestamp
      {4, 8, 0x1000000 + 0x1000000, std::string(300, 'a')},  // extended delta, continued by form 3 with it
      {4, 8, 0x3000000, std::string(300, 'a')},              // form 3 new message: extended delta repeated
      {70, 18, 5, "data on a two-byte id"},
      {400, 18, 6, "data on a three-byte id"},
  };
  std::string bytes;
  for (const auto& m : ms) bytes += enc.Encode(m.csid, m.type, 1, m.ts, m.payload);
  std::string err;
  auto got = readAll(bytes, &err);
  ASSERT_EQ(got.size(), std::size(ms)) << err;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].csid, ms[i].csid) << i;
    EXPECT_EQ(got[i].type, ms[i].type) << i;
    EXPECT_EQ(got[i].timestamp, ms[i].ts) << i;
    EXPECT_EQ(got[i].stream_id, 1u) << i;
    EXPECT_EQ(got[i].payload, ms[i].payload) << i;
  }
}

TEST(ChunkReader, SetChunkSizeAndAbortChangeTheFraming) {
  ChunkEncoder enc;
  std::string bytes;
  std::string sz;
  rtmp::Put32(sz, 4096);
  bytes += enc.Encode(2, rtmp::kSetChunkSize, 0, 0, sz);
  enc.SetChunkSize(4096);
  bytes += enc.Encode(6, 9, 1, 0, std::string(5000, 'x'));
  // Half a message on chunk stream 7, then an abort for it, then a fresh one.
  std::string partial = enc.Encode(7, 9, 1, 10, std::string(6000, 'y'));
  bytes += partial.substr(0, 1 + 11 + 4096);
  std::string ab;
  rtmp::Put32(ab, 7);
  bytes += enc.Encode(2, rtmp::kAbort, 0, 0, ab);
  rtmp::PutBasicHeader(bytes, 0, 7);
  rtmp::Put24(bytes, 20);
  rtmp::Put24(bytes, 2);
  bytes.push_back(9);
  rtmp::Put32LE(bytes, 1);
  bytes += "ok";
  std::string err;
  auto got = readAll(bytes, &err);
  ASSERT_EQ(got.size(), 4u) << err;
  EXPECT_EQ(got[1].payload.size(), 5000u);
  EXPECT_EQ(got[2].type, rtmp::kAbort);
  EXPECT_EQ(got[3].payload, "ok");
  EXPECT_EQ(got[3].timestamp, 20u);
}

TEST(ChunkReader, ProtocolFaultsEndTheStreamWithAReason) {
  ChunkEncoder enc;
  std::string two_forms = enc.Encode(6, 9, 1, 0, "x");
  std::string huge;
  rtmp::PutBasicHeader(huge, 0, 6);
  rtmp::Put24(huge, 0);
  rtmp::Put24(huge, 0xffffff);
  huge.push_back(9);
  rtmp::Put32LE(huge, 1);
  std::string zero_chunk;
  {
    ChunkEncoder e;
    zero_chunk = e.Encode(2, rtmp::kSetChunkSize, 0, 0, std::string(4, '\0'));
  }
  std::string many;
  {
    ChunkEncoder e;
    for (uint32_t c = 3; c < 3 + 70; ++c) {
      std::string m = e.Encode(c, 9, 1, 0, std::string(200, 'z'));
      many += m.substr(0, m.size() - (c >= 64 ? 74 : 73));  // each message's first chunk only
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"form 1 on a new chunk stream", std::string("\x46\x00\x00\x00\x00\x00\x01\x09", 8), "without a full header"},
      {"message too large", huge, "too large"},
      {"chunk size 0", zero_chunk, "chunk size 0"},
      {"too many chunk streams", many, "too many chunk streams"},
      {"end of input mid-chunk", two_forms + enc.Encode(6, 9, 1, 10, std::string(300, 'q')).substr(0, 50), "EOF"},
  };
  for (const auto& c : cases) {
    std::string err;
    readAll(c.bytes, &err);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
  }
}

// Sessions that keep what reaches them.
class FakeSessions : public Sessions {
 public:
  std::string refuse;  // a key Start refuses
  std::string busy;    // a key whose session runs already
  std::string slow;    // a key whose look-up lasts until letSlowIn
  Result<Publisher> Publish(const Context&, std::string_view key) override {
    {
      std::lock_guard lk(mu);
      keys.emplace_back(key);
    }
    if (key == slow) slow_in.wait();
    std::lock_guard lk(mu);
    if (key == refuse) return Fail("live: stream key rejected");
    if (key == busy) return Fail(kStreamKeyInUse.name, &kStreamKeyInUse);
    ++started;
    return Publisher{id, 0};
  }
  Result<size_t> Write(const Publisher& s, std::string_view b) override {
    std::lock_guard lk(mu);
    if (s.id != id || stopped) return Fail("live: no such session");
    bytes.append(b);
    ++writes;
    return b.size();
  }
  void Stop(const Publisher&) override {
    std::lock_guard lk(mu);
    ++stopped;
  }
  // Counted as a stop too: the session is over for the connection.
  void Drop(const Publisher& s) override {
    {
      std::lock_guard lk(mu);
      ++dropped;
    }
    Stop(s);
  }
  void letSlowIn() {
    std::call_once(slow_once, [&] { let_slow_in.set_value(); });
  }
  bool looking(const std::string& key) {
    std::lock_guard lk(mu);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  std::mutex mu;
  std::once_flag slow_once;
  std::promise<void> let_slow_in;
  std::shared_future<void> slow_in = let_slow_in.get_future().share();
  Uuid id = Uuid::New();
  std::vector<std::string> keys;
  std::string bytes;
  int started = 0, stopped = 0, dropped = 0, writes = 0;
};

TEST(RTMPHandler, TheSessionSeesTheFLVHeaderThenEachTagWithThePayloadByteForByte) {
  FakeSessions s;
  RTMPHandler h(&s, std::nullopt);
  ASSERT_TRUE(h.OnPublish(0, {"live_key", "live"}));
  EXPECT_EQ(s.bytes, std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  std::string video(
      "\x17\x01\x00\x00\x21"
      "nal",
      8);
  ASSERT_TRUE(h.OnVideo(0x01020304, video));
  std::string want("\x09\x00\x00\x08\x02\x03\x04\x01\x00\x00\x00", 11);
  want += video;
  want += std::string("\x00\x00\x00\x13", 4);
  EXPECT_EQ(s.bytes.substr(13), want);

  // Metadata: pairs of a name and an ECMA array pass; anything else is dropped.
  std::string meta = amf0::Encode(Value::Str("onMetaData")) + amf0::Encode(Value::Ecma({{"width", Value::Num(320)}}));
  size_t before = s.bytes.size();
  ASSERT_TRUE(h.OnSetDataFrame(7, meta));
  EXPECT_EQ(s.bytes.substr(before + 11, meta.size()), meta);
  before = s.bytes.size();
  EXPECT_TRUE(h.OnSetDataFrame(8, amf0::Encode(Value::Str("onMetaData")) + amf0::Encode(Value::Num(3))));
  EXPECT_TRUE(h.OnAudio(9, std::string("\xaf\x01"
                                       "aac",
                                       5)));
  EXPECT_EQ(s.bytes[before], 8) << "the malformed metadata wrote nothing; the audio tag followed";

  // A payload too short for its header ends the connection.
  EXPECT_FALSE(h.OnAudio(10, ""));
  EXPECT_FALSE(h.OnVideo(10, std::string("\x17\x01", 2)));
  h.OnClose();
  EXPECT_EQ(s.stopped, 1);
  h.OnClose();
  EXPECT_EQ(s.stopped, 1);
}

// A server on a free loopback port around fake sessions.
struct LiveServer {
  explicit LiveServer(Sessions* s, rtmp::Timeouts t = {}, rtmp::Limits l = {}) : srv(s, std::nullopt, t, l) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    th = std::thread([this] { (void)srv.ServeListening(); });
  }
  ~LiveServer() {
    srv.Close();
    th.join();
    srv.Drain(std::chrono::seconds(5));
  }
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5)) { return waitActive(0, limit); }
  bool waitActive(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (srv.Active() != n)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  Server srv;
  std::thread th;
};

TEST(RTMPServer, APublishIsAnsweredStartedOrFailedAsTheSessionsDecide) {
  FakeSessions s;
  s.refuse = "live_wrong";
  s.busy = "live_busy";
  LiveServer ls(&s);
  for (std::string key : {"live_good", "live_wrong", "live_busy"}) {
    int fd = Dial(ls.srv.Port());
    ASSERT_GE(fd, 0);
    ChunkEncoder enc;
    ASSERT_TRUE(SendAll(fd, PublishPreamble(enc, key)));
    if (key == "live_good") {
      Tag t{9, 40,
            std::string("\x17\x00\x00\x00\x00"
                        "cfg",
                        8)};
      ASSERT_TRUE(SendAll(fd, TagMessage(enc, t)));
      ::shutdown(fd, SHUT_WR);
    }
    std::string answer = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_NE(answer.find("NetConnection.Connect.Success"), std::string::npos) << key;
    bool ok = key == "live_good";
    EXPECT_EQ(answer.find("NetStream.Publish.Start") != std::string::npos, ok) << key;
    // A key that publishes already is a name in use, not a failure.
    EXPECT_EQ(answer.find("NetStream.Publish.Failed") != std::string::npos, key == "live_wrong") << key;
    EXPECT_EQ(answer.find("NetStream.Publish.BadName") != std::string::npos, key == "live_busy") << key;
  }
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.keys, (std::vector<std::string>{"live_good", "live_wrong", "live_busy"}));
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.stopped, 1);
  EXPECT_EQ(s.dropped, 1) << "a publisher gone without unpublishing dropped its session";
  EXPECT_EQ(s.bytes.size(), 13u + 11 + 8 + 4);
}

// A publisher that ends its publish stops the session; one whose connection
// just closes drops it (the session may wait for it to come back).
TEST(RTMPServer, AnUnpublishStopsTheSessionAndAClosedConnectionDropsIt) {
  using amf0::Value;
  for (std::string end : {"FCUnpublish", "deleteStream", "closeStream", ""}) {
    FakeSessions s;
    LiveServer ls(&s);
    int fd = Dial(ls.srv.Port());
    ASSERT_GE(fd, 0);
    ChunkEncoder enc;
    std::string bytes = PublishPreamble(enc, "live_good");
    bytes += TagMessage(enc, Tag{9, 40,
                                 std::string("\x17\x00\x00\x00\x00"
                                             "cfg",
                                             8)});
    if (end == "FCUnpublish")
      bytes += enc.Encode(3, rtmp::kCommandAMF0, 0, 0,
                          Cmd({Value::Str(end), Value::Num(6), Value::Nil(), Value::Str("live_good")}));
    else if (!end.empty())
      bytes += enc.Encode(3, rtmp::kCommandAMF0, end == "closeStream" ? 1 : 0, 0,
                          Cmd({Value::Str(end), Value::Num(6), Value::Nil(), Value::Num(1)}));
    ASSERT_TRUE(SendAll(fd, bytes));
    ::shutdown(fd, SHUT_WR);
    ReadUntilClosed(fd);
    ::close(fd);
    ASSERT_TRUE(ls.waitIdle());
    EXPECT_EQ(s.stopped, 1) << end;
    EXPECT_EQ(s.dropped, end.empty() ? 1 : 0) << end;
  }
}

TEST(RTMPServer, GarbageATruncatedChunkOrAnIdlePublisherCostOneConnectionAndNoSession) {
  FakeSessions s;
  rtmp::Timeouts t;
  t.publish = std::chrono::milliseconds(300);
  t.idle = std::chrono::milliseconds(300);
  LiveServer ls(&s, t);
  ChunkEncoder enc;
  std::string pre = PublishPreamble(enc, "live_x");
  std::string garbage(5000, '\xee');
  garbage[0] = 3;  // a valid version byte, then nonsense
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong version", std::string(2000, '\x06')},
      {"garbage after the version byte", garbage},
      {"stops mid-chunk before publishing", pre.substr(0, 1 + 3072 + 30)},
      {"connects and says nothing", ""},
  };
  for (const auto& c : cases) {
    int fd = Dial(ls.srv.Port());
    ASSERT_GE(fd, 0) << c.name;
    SendAll(fd, c.bytes);
    auto t0 = std::chrono::steady_clock::now();
    ReadUntilClosed(fd, 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name << ": not closed in time";
    ::close(fd);
  }
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.started, 0);
  EXPECT_EQ(s.stopped, 0);

  // Publishing, then silence: the idle limit ends it and stops the session.
  int fd = Dial(ls.srv.Port());
  ChunkEncoder e2;
  SendAll(fd, PublishPreamble(e2, "live_y"));
  std::string answer = ReadUntilClosed(fd, 3000);
  ::close(fd);
  EXPECT_NE(answer.find("NetStream.Publish.Start"), std::string::npos);
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.stopped, 1);
}

TEST(PeerBucket, IPv4AndMappedAddressesCountAloneIPv6PerSlash64) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return PeerBucket(reinterpret_cast<sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    return PeerBucket(reinterpret_cast<sockaddr*>(&a));
  };
  EXPECT_EQ(v4("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(v6("::ffff:127.0.0.2"), "127.0.0.2") << "a dual-stack listener sees IPv4 peers mapped";
  EXPECT_EQ(v6("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(v6("2001:db8:1:2:bbbb::9"), v6("2001:db8:1:2:aaaa::1"));
  EXPECT_NE(v6("2001:db8:1:3::1"), v6("2001:db8:1:2::1"));
  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  EXPECT_EQ(PeerBucket(&unknown), "");

  PeerCount c(2);
  EXPECT_TRUE(c.Add("a"));
  EXPECT_TRUE(c.Add("a"));
  EXPECT_FALSE(c.Add("a"));
  EXPECT_TRUE(c.Add("b"));
  c.Remove("a");
  EXPECT_TRUE(c.Add("a"));
  EXPECT_EQ(c.Of("a"), 2u);
  c.Remove("zzz");  // never added: nothing happens
  EXPECT_EQ(c.Of("zzz"), 0u);
}

// 300 idle sockets of one address, under the default limits: a publisher
// from another address is answered at once, and the idle address holds no
// more than its share of the server.
TEST(RTMPServer, IdleSocketsOfOneAddressNeverTakeThePlacesOfOthers) {
  FakeSessions s;
  LiveServer ls(&s);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = Dial(ls.srv.Port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_LE(ls.srv.Active(), rtmp::Limits{}.per_address);
  int fd = Dial(ls.srv.Port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  ChunkEncoder enc;
  ASSERT_TRUE(SendAll(fd, PublishPreamble(enc, "live_other")));
  std::string answer = ReadUntil(fd, "NetStream.Publish.Start");
  EXPECT_NE(answer.find("NetStream.Publish.Start"), std::string::npos);
  ::close(fd);
  for (int i : idle) ::close(i);
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.stopped, 1);
}

// Whether the server has closed fd, waiting up to ms for it.
bool closedByServer(int fd, int ms) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A connection that sends C0 and C1 and reads the server's answer: it has
// spoken, and waits there.
int dialSpoken(int port, const char* from) {
  int fd = Dial(port, from);
  std::string c0c1(1537, '\x01');
  c0c1[0] = 3;
  if (fd < 0 || !SendAll(fd, c0c1) || ReadUntil(fd, std::string(1536, '\x01')).size() != 1 + 2 * 1536) return -1;
  return fd;
}

// Every place taken: a publisher still gets in, and the connection let go
// for it is the oldest of those that never spoke, else the oldest of the
// rest.
TEST(RTMPServer, WhenThePlacesAreFullAConnectionThatHasNotPublishedMakesWay) {
  struct Open {
    const char* from;
    bool speaks;
  };
  struct Case {
    const char* name;
    rtmp::Limits limits;
    std::vector<Open> open;
    const char* publisher_from;
    size_t let_go;  // the index in open of the one closed
  } cases[] = {
      {"full in all: a silent one goes before an older one that spoke",
       {3, 3},
       {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.4", false}},
       "127.0.0.5",
       1},
      {"full in all, every one spoke: the oldest goes",
       {3, 3},
       {{"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", true}},
       "127.0.0.5",
       0},
  };
  rtmp::Timeouts t;  // no deadline ends anything while a case runs
  t.handshake = t.publish = std::chrono::seconds(60);
  for (const auto& c : cases) {
    FakeSessions s;
    LiveServer ls(&s, t, c.limits);
    std::vector<int> fds;
    for (const auto& o : c.open) {
      fds.push_back(o.speaks ? dialSpoken(ls.srv.Port(), o.from) : Dial(ls.srv.Port(), o.from));
      ASSERT_GE(fds.back(), 0) << c.name;
      // In accept order.
      ASSERT_TRUE(ls.waitActive(fds.size())) << c.name;
    }
    int pub = Dial(ls.srv.Port(), c.publisher_from);
    ASSERT_GE(pub, 0) << c.name;
    ChunkEncoder enc;
    ASSERT_TRUE(SendAll(pub, PublishPreamble(enc, "live_new")));
    EXPECT_NE(ReadUntil(pub, "NetStream.Publish.Start").find("NetStream.Publish.Start"), std::string::npos) << c.name;
    // Let go at the publisher's accept, before its answer.
    for (size_t i = 0; i < fds.size(); ++i)
      EXPECT_EQ(closedByServer(fds[i], i == c.let_go ? 5000 : 0), i == c.let_go) << c.name << ": connection " << i;
    EXPECT_EQ(ls.srv.Active(), c.open.size()) << c.name;
    ::close(pub);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(ls.waitIdle()) << c.name;
    EXPECT_EQ(s.started, 1) << c.name;
  }
}

// A publisher and a publish being looked up keep their places: with
// nothing else to let go a newcomer is closed at accept, unanswered, and
// the publish being looked up is answered when its look-up ends.
TEST(RTMPServer, PublishersAndAPublishBeingLookedUpKeepTheirPlaces) {
  FakeSessions s;
  s.slow = "live_slow";
  LiveServer ls(&s, {}, {2, 2});
  struct LetIn {  // whatever fails, the look-up ends before the server does
    FakeSessions& s;
    ~LetIn() { s.letSlowIn(); }
  } let_in{s};
  int publishing = Dial(ls.srv.Port(), "127.0.0.2");
  ChunkEncoder e1;
  ASSERT_TRUE(SendAll(publishing, PublishPreamble(e1, "live_a")));
  ASSERT_NE(ReadUntil(publishing, "NetStream.Publish.Start").find("NetStream.Publish.Start"), std::string::npos);
  int looked_up = Dial(ls.srv.Port(), "127.0.0.3");
  ChunkEncoder e2;
  ASSERT_TRUE(SendAll(looked_up, PublishPreamble(e2, "live_slow")));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s.looking("live_slow") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(s.looking("live_slow"));

  int newcomer = Dial(ls.srv.Port(), "127.0.0.4");
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(closedByServer(newcomer, 5000)) << "the newcomer was let in";
  EXPECT_EQ(ReadUntilClosed(newcomer, 100), "");
  ::close(newcomer);
  EXPECT_FALSE(closedByServer(publishing, 0));
  s.letSlowIn();
  EXPECT_NE(ReadUntil(looked_up, "NetStream.Publish.Start").find("NetStream.Publish.Start"), std::string::npos);
  ::close(publishing);
  ::close(looked_up);
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.started, 2);
}

// A socket that does not finish the handshake is closed at the handshake
// deadline; one that did may take the publish deadline to publish.
TEST(RTMPServer, TheHandshakeHasAShortDeadlineOfItsOwn) {
  FakeSessions s;
  rtmp::Timeouts t;
  t.handshake = std::chrono::milliseconds(200);
  t.publish = std::chrono::seconds(20);
  LiveServer ls(&s, t);
  int silent = Dial(ls.srv.Port());
  int shaken = Dial(ls.srv.Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(shaken, 0);
  std::string c0c1(1537, '\x01');
  c0c1[0] = 3;
  ASSERT_TRUE(SendAll(shaken, c0c1));
  std::string s0s1s2 = ReadUntil(shaken, std::string(1536, '\x01'));  // S2 echoes C1
  ASSERT_EQ(s0s1s2.size(), 1u + 2 * 1536);
  ASSERT_TRUE(SendAll(shaken, std::string(1536, '\x02')));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUntilClosed(silent, 5000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3))
      << "the silent socket outlived the deadline";
  // Well past the handshake deadline the other one is still served.
  pollfd p{shaken, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 800), 0) << "the shaken socket was closed";
  ::close(silent);
  ::close(shaken);
  ASSERT_TRUE(ls.waitIdle());
  EXPECT_EQ(s.started, 0);
}

TEST(SRTStreamID, TheKeyComesFromTheResourceElementThePublishFormOrTheWholeID) {
  struct Case {
    std::string id, key;
  } cases[] = {
      {"#!::m=publish,r= live_abc ", "live_abc"},
      {"#!::r=live_abc,m=publish", "live_abc"},
      {"#!::resource=live_abc", "live_abc"},
      {"#!::u=bob,m=publish", ""},
      {"#!:: r=live_abc", ""},  // a space before the name: no such element
      {"#!::m", ""},
      {"publish: live_abc ", "live_abc"},
      {"play:live_abc", "play:live_abc"},
      {"PUBLISH:live_abc", "PUBLISH:live_abc"},
      {"  live_abc  ", "live_abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamKeyFromStreamID(c.id), c.key) << "[" << c.id << "]";
}

// Close ends the server with Ok whether it comes before Listen or while an
// accept waits; the program logs any other end as an error.
TEST(SRTServer, CloseBeforeListenOrDuringAcceptEndsServeWithOk) {
  {
    SRTServer srt(nullptr, std::nullopt);
    srt.Close();
    EXPECT_TRUE(srt.Serve("127.0.0.1:0"));
  }
  SRTServer srt(nullptr, std::nullopt);
  ASSERT_TRUE(srt.Listen("127.0.0.1:0"));
  ASSERT_GT(srt.Port(), 0);
  std::promise<Status> served;
  std::thread t([&] { served.set_value(srt.ServeListening()); });
  auto result = served.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  srt.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  t.join();
  EXPECT_FALSE(SRTServer(nullptr, std::nullopt).Serve("127.0.0.1"));  // no port: still an error
}

}  // namespace
}  // namespace vostrel::live
