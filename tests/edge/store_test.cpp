// The edge's file-store download in process: a fake StoreSource (the access
// decision and the report) over the local backend or a streaming one, the
// answers taken by a writer that can say it sends files without a copy.
#include "edge/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "edge/handler.h"
#include "http/mux.h"
#include "storage/backend.h"

// Own namespace: the file shares a unity batch with other suites.
namespace edge_store_test {

using namespace vostrel;
using namespace vostrel::edge;

namespace {

const std::string kFile = "66666666-6666-4666-8666-666666666666";
const std::string kTenant = "11111111-1111-4111-8111-111111111111";
// The object is stored under this key and the fake's answer names the same one. The refusal test
// later swaps the answer's key for one with nothing behind it.
const std::string kKey = "t/" + kTenant + "/assets/" + kFile + "/file";

// Stands in for the access decision, the choice of storage and the egress report. Tests set its
// fields before a request and read the recorded calls afterwards. The failure switches have an
// order: broken wins over refuse, and refuse wins over the check of id and landing token.
struct FakeSource : StoreSource {
  StoreResolved res;
  int refuse = 0;       // a refusal's status
  bool broken = false;  // the source cannot answer
  storage::BackendPtr backend;
  std::mutex mu;
  std::vector<StoreEgress> reports;
  int resolves = 0;
  std::vector<bool> owed;  // what each resolve said of its session

  Result<StoreResolved> Resolve(const Context&, const std::string& id, const StoreTokens& t,
                                const std::string&) override {
    // Counting and recording come before any refusal, so refused requests show up in resolves and
    // owed as well.
    ++resolves;
    owed.push_back(t.owed);
    // This error has no HTTP status, unlike the refusals below. The refusal test expects it to
    // reach the client as 502, while a status set by the source is passed on.
    if (broken) return Fail("edge-broker: connection refused");
    if (refuse) return Fail(Error("refused").set_status(refuse));
    // A prefix match, so that "good-fresh" is accepted as a second, different landing token for
    // the same file.
    if (id != kFile || !t.dt.starts_with("good")) return Fail(Error("landing_required").set_status(403));
    return res;
  }
  Result<storage::BackendPtr> Storage(const Context&, const StoreResolved&) override { return backend; }
  void Report(const Context&, const StoreEgress& e) override {
    std::lock_guard lk(mu);
    reports.push_back(e);
  }
};

// Hands out at most `piece` bytes a read, as a network client does.
class TrickleReader : public storage::Reader {
 public:
  TrickleReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of what was asked for, the piece size and what is left. With 10000 bytes and a
    // piece of 4000 the reads give 4000, 4000, 2000 and then 0, which marks the end. Since pos_
    // never passes the size, the subtraction cannot wrap around.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_, pos_ = 0;
};

// A remote node's objects: streams only, no file behind them.
struct StreamBackend : storage::Backend {
  // Holds the real objects. Writes, deletes, listings and stats go straight to it; only reading is
  // changed, so that the caller gets a plain stream.
  storage::BackendPtr inner;
  explicit StreamBackend(storage::BackendPtr b) : inner(std::move(b)) {}
  // Reads the complete object into memory, even when a range is wanted. That is acceptable for the
  // few MiB used here and keeps the range a simple substring.
  Result<std::string> Body(const Context& ctx, std::string_view key) {
    VOSTREL_ASSIGN(auto rd, inner->Get(ctx, key));
    return storage::ReadAll(*rd);
  }
  Status Delete(const Context& ctx, std::string_view key) override { return inner->Delete(ctx, key); }
  Result<storage::ReaderPtr> Get(const Context& ctx, std::string_view key) override {
    // A length of -1 means up to the end, so a full read is the range that starts at 0.
    return GetRange(ctx, key, 0, -1);
  }
  Result<storage::ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t off, int64_t len) override {
    VOSTREL_ASSIGN(auto b, Body(ctx, key));
    // A negative length becomes npos, and a length beyond the end is cut by substr. The offset
    // must not exceed the object's size, because substr throws in that case.
    return storage::ReaderPtr(new TrickleReader(b.substr(off, len < 0 ? std::string::npos : len), 4000));
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view p) override { return inner->List(ctx, p); }
  // No direct URL is available, so the bytes can be had only through Get or GetRange.
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return Fail("no"); }
  Status Put(const Context& ctx, std::string_view key, storage::Reader& body, int64_t size,
             std::string_view ct) override {
    return inner->Put(ctx, key, body, size, ct);
  }
  Result<storage::ObjectInfo> Stat(const Context& ctx, std::string_view key) override { return inner->Stat(ctx, key); }
};

// Records how the body went out: zero-copy sends and plain writes.
class SendRecorder : public http::ResponseWriterWrapper {
 public:
  SendRecorder(http::Recorder& inner, bool can_send_file) : ResponseWriterWrapper(inner), can_(can_send_file) {}
  Status Write(std::string_view d) override {
    // SendFile below ends up in this method too. Those calls are left out of the count, so writes
    // and largest_write describe only what the handler wrote itself.
    if (!in_sendfile_) {
      ++writes;
      largest_write = std::max(largest_write, d.size());
    }
    return ResponseWriterWrapper::Write(d);
  }
  Status SendFile(int fd, int64_t off, int64_t len) override {
    // Notes offset and length as requested, before the outcome is known, so an attempt that fails
    // is recorded as well.
    sendfiles.emplace_back(off, len);
    // The flag covers just the nested copy. Without it, a zero-copy send would count as plain
    // writes and the check for zero writes would fail.
    in_sendfile_ = true;
    auto st = ResponseWriter::SendFile(fd, off, len);  // copies through Write, as a TLS connection would
    in_sendfile_ = false;
    return st;
  }
  bool CanSendFile() const override { return can_; }

  std::vector<std::pair<int64_t, int64_t>> sendfiles;
  int writes = 0;
  size_t largest_write = 0;

 private:
  bool can_;
  bool in_sendfile_ = false;
};

// Googletest builds a new fixture for each test, so files, reports and download sessions do not
// carry over between tests. Within one test the sessions do persist, and a test that needs a new
// one changes remote_.
class StoreDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories apart when several test processes run
    // at once.
    root_ = std::filesystem::temp_directory_path() / ("edge-store-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    local_ = *storage::NewLocal(root_.string());
    // 3 MiB and a bit, each byte its position mod 251: a misplaced byte shows.
    for (int i = 0; i < 3 * (1 << 20) + 12345; ++i) bytes_.push_back(static_cast<char>(i % 251));
    // The modulus 251 is odd and prime, so the pattern does not line up with power-of-two blocks.
    // The byte at 1 MiB is 1048576 mod 251 = 149, not 0, and a block written at the wrong place
    // would differ.
    storage::StringReader rd(bytes_);
    ASSERT_TRUE(local_->Put(Context::Background(), kKey, rd, static_cast<int64_t>(bytes_.size()), ""));
    src_ = std::make_shared<FakeSource>();
    src_->backend = local_;
    src_->res.object_key = kKey;
    src_->res.size_bytes = static_cast<int64_t>(bytes_.size());
    src_->res.content_type = "application/x-demo";
    // The quotes are deliberate: they would end the quoted filename in Content-Disposition early.
    // The first test expects an underscore for each of them.
    src_->res.filename = "report \"q3\".bin";
    src_->res.tenant_id = kTenant;
    src_->res.asset_id = kFile;
    h_ = std::make_unique<Handler>(Options{});
    // The downloads use the gates of the handler, so h_ has to exist first. It is also declared
    // before dl_, and as members are destroyed in reverse order, it outlives it.
    dl_ = std::make_unique<StoreDownloads>(h_->gates(), src_, "");
    ASSERT_TRUE(dl_->Register(mux_));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Sends one GET through the mux and returns when the answer is complete. The recorder passed
  // back through seen belongs to last_ and is replaced by the next Get. Read only its counters,
  // since the response it wraps was a local of this call.
  http::Recorder Get(const std::string& target, SendRecorder** seen = nullptr, bool can_send_file = true,
                     std::map<std::string, std::string> headers = {}) {
    http::Request::Init in;
    in.method = "GET";
    in.target = target;
    in.remote_addr = remote_;
    in.header.Set("Host", "edge.test");
    for (auto& [k, v] : headers) in.header.Set(k, v);
    auto r = http::Request::FromInit(std::move(in));
    http::Recorder rec;
    last_ = std::make_unique<SendRecorder>(rec, can_send_file);
    mux_.ServeHTTP(*last_, *r);
    if (seen) *seen = last_.get();
    return rec;
  }
  // The default query has a landing token that the fake accepts. Tests pass another one to change
  // the token or leave it out.
  std::string Path(const std::string& q = "?dt=good") { return "/store/dl/" + kFile + q; }
  // The visitor's address: a download session is one address's.
  std::string remote_ = "127.0.0.1:40000";

  std::filesystem::path root_;
  storage::BackendPtr local_;
  // Expected bodies are cut from this string. It has 3 * 1048576 + 12345 = 3158073 bytes, which
  // puts the tenth that makes a download count at about 315800 bytes.
  std::string bytes_;
  std::shared_ptr<FakeSource> src_;
  std::unique_ptr<Handler> h_;
  std::unique_ptr<StoreDownloads> dl_;
  http::Mux mux_;
  std::unique_ptr<SendRecorder> last_;
};

TEST_F(StoreDownloadTest, WholeLocalFileGoesOutInOneZeroCopySendAndIsReportedOnce) {
  SendRecorder* seen = nullptr;
  auto w = Get(Path(), &seen);
  ASSERT_EQ(w.code(), 200) << w.body;
  EXPECT_EQ(w.body, bytes_);
  EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(bytes_.size()));
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/x-demo");
  EXPECT_EQ(w.sent_header.Get("Content-Disposition"), "attachment; filename=\"report _q3_.bin\"");
  // Must stop the test on failure, because the next line indexes the vector.
  ASSERT_EQ(seen->sendfiles.size(), 1u);
  EXPECT_EQ(seen->sendfiles[0], std::make_pair(int64_t{0}, static_cast<int64_t>(bytes_.size())));
  // The copy made inside SendFile is not counted, so zero here means that the handler issued no
  // write of its own.
  EXPECT_EQ(seen->writes, 0) << "no byte copied through the handler";
  EXPECT_EQ(src_->resolves, 1);
  ASSERT_EQ(src_->reports.size(), 1u);
  EXPECT_EQ(src_->reports[0].bytes, static_cast<int64_t>(bytes_.size()));
  EXPECT_TRUE(src_->reports[0].real_download);
}

TEST_F(StoreDownloadTest, StreamsAtFullSpeedGoOutInLargeWritesAndThrottledOnesInSmallSteps) {
  src_->backend = std::make_shared<StreamBackend>(local_);
  struct Case {
    const char* name;
    int64_t throttle_bps;
    std::string range;
    int status;
    std::string want;
    // Bounds for the largest single write. In the full-speed rows both are 1 MiB, so the largest
    // must be exactly that. The paced row allows from one 4000-byte read up to 64 KiB.
    size_t min_write, max_write;
    bool counts;  // a tenth of the file or more
  };
  const int64_t n = static_cast<int64_t>(bytes_.size());
  // The second range is inclusive: 1000 to 2500999 is 2500000 bytes, well over a tenth of the
  // file. The last row asks for the final 300000 bytes, just under a tenth, so it is reported but
  // does not count as a download.
  const Case cases[] = {
      // 4000-byte reads gathered into 1 MiB writes: four writes, not 800.
      {"full speed, whole", 0, "", 200, bytes_, 1 << 20, 1 << 20, true},
      {"full speed, range", 0, "bytes=1000-2500999", 206, bytes_.substr(1000, 2500000), 1 << 20, 1 << 20, true},
      // Paced: what each read brought, at most 64 KiB.
      {"throttled, range", 400 << 20, "bytes=-300000", 206, bytes_.substr(n - 300000), 4000, 64 * 1024, false},
  };
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src_->res.throttle_bps = c.throttle_bps;
    src_->reports.clear();
    SendRecorder* seen = nullptr;
    std::map<std::string, std::string> hd;
    if (!c.range.empty()) hd["Range"] = c.range;
    // A new address gives each case its own session. In a shared one the first case would already
    // have counted, and the second would be reported as no download.
    remote_ = "10.9.0." + std::to_string(++session) + ":40000";
    auto w = Get(Path(), &seen, true, hd);
    ASSERT_EQ(w.code(), c.status) << w.body;
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(w.body == c.want) << "bytes differ: " << w.body.size() << " of " << c.want.size();
    EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(c.want.size()));
    EXPECT_TRUE(seen->sendfiles.empty());
    EXPECT_GE(seen->largest_write, c.min_write);
    EXPECT_LE(seen->largest_write, c.max_write);
    if (c.throttle_bps == 0) {
      // Full MiB blocks plus one for the rest. For 2500000 bytes this allows 2 + 1 = 3 writes. A
      // paced transfer has no such limit, as it goes out in small steps on purpose.
      EXPECT_LE(seen->writes, static_cast<int>(c.want.size() / (1 << 20)) + 1);
    }
    ASSERT_EQ(src_->reports.size(), 1u);
    EXPECT_EQ(src_->reports[0].bytes, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(src_->reports[0].real_download, c.counts);
  }
}

// GET bytes=0-10, then bytes=11- (even with a fresh landing token): the
// whole file, one download. A session that has counted goes on with owed
// set, so the broker lets the rest of its download past a limit that count
// reached; several ranges go as multipart.
TEST_F(StoreDownloadTest, RangesOfOneSessionCountOnceAndSeveralGoAsMultipart) {
  const std::string n = std::to_string(bytes_.size());
  remote_ = "10.8.0.1:40000";
  auto a = Get(Path(), nullptr, true, {{"Range", "bytes=0-10"}});
  ASSERT_EQ(a.code(), 206);
  auto b = Get(Path("?dt=good-fresh"), nullptr, true, {{"Range", "bytes=11-"}});
  ASSERT_EQ(b.code(), 206);
  // The second request has another landing token, yet both parts join to the complete file, with
  // no byte missing or doubled at offset 11.
  EXPECT_TRUE(a.body + b.body == bytes_);
  ASSERT_EQ(src_->reports.size(), 2u);
  EXPECT_FALSE(src_->reports[0].real_download);
  EXPECT_TRUE(src_->reports[1].real_download) << "the whole file in two ranges is a download";
  // The session had sent only 11 bytes when the second request was resolved. It had not counted by
  // then, so nothing was owed.
  EXPECT_EQ(src_->owed, (std::vector<bool>{false, false}));
  // A tenth counts; until the rest has gone the session is owed it.
  remote_ = "10.8.0.2:40000";
  // One million of 3158073 bytes is nearly a third, so this first range alone makes the download
  // count.
  auto c = Get(Path(), nullptr, true, {{"Range", "bytes=0-999999"}});
  ASSERT_EQ(c.code(), 206);
  EXPECT_TRUE(src_->reports[2].real_download);
  auto d = Get(Path(), nullptr, true, {{"Range", "bytes=1000000-"}});
  ASSERT_EQ(d.code(), 206);
  // The remaining two thirds are reported with their bytes, but not as a second download, because
  // the session has counted already.
  EXPECT_FALSE(src_->reports[3].real_download);
  (void)Get(Path(), nullptr, true, {{"Range", "bytes=0-0"}});
  // The first two entries belong to the first address. Of the other three, only the middle one is
  // true: it was resolved after the count and before the rest had gone out. The one-byte request
  // that follows finds the file fully delivered and is owed nothing.
  EXPECT_EQ(src_->owed, (std::vector<bool>{false, false, false, true, false}));

  remote_ = "10.8.0.3:40000";
  auto m = Get(Path(), nullptr, true, {{"Range", "bytes=0-4,100-109,-3"}});
  ASSERT_EQ(m.code(), 206);
  std::string ct = m.sent_header.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is chosen by the server, so it is taken from the header and used to build the
  // expected body.
  std::string bd = ct.substr(ct.find('=') + 1);
  // Builds one part as it must appear on the wire. The line break before a delimiter belongs to
  // the delimiter, which is why the first part has none.
  auto part = [&](const std::string& range, const std::string& body, bool first) {
    return (first ? "--" : "\r\n--") + bd + "\r\nContent-Range: bytes " + range + "/" + n +
           "\r\nContent-Type: application/x-demo\r\n\r\n" + body;
  };
  const size_t size = bytes_.size();
  std::string want = part("0-4", bytes_.substr(0, 5), true) + part("100-109", bytes_.substr(100, 10), false) +
                     part(std::to_string(size - 3) + "-" + std::to_string(size - 1), bytes_.substr(size - 3), false) +
                     "\r\n--" + bd + "--\r\n";
  EXPECT_TRUE(m.body == want) << m.body.size() << " bytes, want " << want.size();
  // The length covers delimiters and part headers too, not just the 5 + 10 + 3 bytes of content.
  EXPECT_EQ(m.sent_header.Get("Content-Length"), std::to_string(want.size()));
  // An unknown unit, a malformed set and too many ranges: the whole file.
  std::string many = "bytes=0-0";
  // This makes 41 ranges of one byte each, at 0, 10, 20 and so on up to 400. They are valid and do
  // not overlap, so their number is the sole reason to ignore them.
  for (int i = 1; i <= 40; ++i) many += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  for (const std::string& h : {std::string("items=0-5"), std::string("bytes=abc"), many}) {
    SCOPED_TRACE(h.substr(0, 20));
    auto w = Get(Path(), nullptr, true, {{"Range", h}});
    // An ignored Range header must give a plain 200. A 416 would be wrong here, as that is for a
    // well-formed range that lies outside the file.
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.body == bytes_);
    EXPECT_FALSE(w.sent_header.Has("Content-Range"));
  }
}

TEST_F(StoreDownloadTest, LocalRangesAndConnectionsWithoutZeroCopySendTheRightBytes) {
  SendRecorder* seen = nullptr;
  auto part = Get(Path(), &seen, true, {{"Range", "bytes=2000000-2000999"}});
  ASSERT_EQ(part.code(), 206);
  EXPECT_EQ(part.body, bytes_.substr(2000000, 1000));
  EXPECT_EQ(part.sent_header.Get("Content-Range"), "bytes 2000000-2000999/" + std::to_string(bytes_.size()));
  // A connection that cannot send files (TLS) gets the same bytes copied.
  auto tls = Get(Path(), &seen, false);
  ASSERT_EQ(tls.code(), 200);
  EXPECT_EQ(tls.body, bytes_);
  // CanSendFile returned false this time, so the handler must not even try SendFile. The equal
  // body shows that the copying path delivers the same bytes.
  EXPECT_TRUE(seen->sendfiles.empty());
}

// The rows cover both sides of the access decision. Most are turned away by the source, whereas
// the range past the end is allowed and fails only against the file's size.
TEST_F(StoreDownloadTest, RefusalsAndFailuresAnswerWithoutBytesOrReports) {
  struct Case {
    const char* name;
    std::string query;
    int refuse;
    bool broken;
    std::string range;
    int status;
  };
  const Case cases[] = {
      {"no landing token", "", 0, false, "", 403},
      {"password required", "?dt=good", 401, false, "", 401},
      {"expired", "?dt=good", 410, false, "", 410},
      {"transfer blocked", "?dt=good", 402, false, "", 402},
      {"source unavailable", "?dt=good", 0, true, "", 502},
      {"range past the end", "?dt=good", 0, false, "bytes=999999999-", 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set for each row, so a refusal from the row before cannot leak into the
    // next.
    src_->refuse = c.refuse;
    src_->broken = c.broken;
    std::map<std::string, std::string> hd;
    if (!c.range.empty()) hd["Range"] = c.range;
    auto w = Get(Path(c.query), nullptr, true, hd);
    EXPECT_EQ(w.code(), c.status) << w.body;
    // The first 64 bytes of the file serve as its fingerprint: an error body that contains them
    // has leaked content.
    EXPECT_EQ(w.body.find(bytes_.substr(0, 64)), std::string::npos);
    EXPECT_TRUE(src_->reports.empty());
  }
  src_->refuse = 0;
  src_->broken = false;
  // Access is granted and the answer still gives the real size, but storage has no object under
  // this key. The handler knows a length before it finds out, and that length must not stay on the
  // 404.
  src_->res.object_key = "t/" + kTenant + "/assets/" + kFile + "/gone";
  auto gone = Get(Path());
  EXPECT_EQ(gone.code(), 404);
  EXPECT_NE(gone.sent_header.Get("Content-Length"), std::to_string(bytes_.size())) << "the file's length is withdrawn";
  // The list is never cleared in this test, so this covers the missing object and all the rows
  // above.
  EXPECT_TRUE(src_->reports.empty());
}

}  // namespace

}  // namespace edge_store_test
