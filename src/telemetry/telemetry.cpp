/*
 * Builds the system view's figures from Redis. Take first scans and parses the heartbeat records,
 * the one step whose failure it returns, then adds the queue depth, the pending count and the
 * throughput, each staying 0 if unreadable. Online runs the same scan and returns just the count.
 * Nothing is cached, so every call queries Redis again, and the figures come from separate
 * commands, not from one instant.
 */
#include "telemetry/telemetry.h"

#include <algorithm>
#include <charconv>

#include "queue/queue.h"
#include "redis/redis.h"
#include "wire/json.h"

namespace vostrel::telemetry {

namespace {
Time FromUnix(int64_t s) { return Time(std::chrono::seconds(s)); }

// Accepts integer replies and text that is a decimal number from end to end; "12x", empty text, an
// out-of-range number or another reply type gives 0.
int64_t ToInt64(const redis::Reply& r) {
  if (const auto* s = r.Str()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return v;
    return 0;
  }
  if (const auto* i = r.Int()) return *i;
  return 0;
}

// A missing key, a non-number or a number that does not fit an integer reads as 0, so one odd
// field does not discard the record.
int64_t JsonInt(const wire::Json& j, std::string_view key) {
  const auto* v = j.get(key);
  if (!v || !v->is_number()) return 0;
  auto i = v->as_int();
  return i ? *i : 0;
}
std::string JsonStr(const wire::Json& j, std::string_view key) {
  const auto* v = j.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}
}  // namespace

// Must give the same text as the writer's minute for the counter keys to match: 6030 gives "100".
std::string MinuteBucket(int64_t unix_seconds) { return std::to_string(unix_seconds / 60); }

void Worker::AppendJSON(std::string& out) const {
  auto o = wire::Json::Object({{"id", id},
                               {"hostname", hostname},
                               {"pid", pid},
                               {"version", version},
                               {"started_at", wire::Json(started_at)},
                               {"last_heartbeat", wire::Json(last_heartbeat)}});
  if (!encoder.empty()) o.add("encoder", encoder);
  if (gpu) o.add("gpu", true);
  out += o.Dump();
}

void Snapshot::AppendJSON(std::string& out) const {
  out += wire::Json::Object({{"workers", wire::Json::Of(workers)},
                             {"active_count", active_count},
                             {"queue_depth", queue_depth},
                             {"pending", pending},
                             {"jobs_last_min", jobs_last_min},
                             {"jobs_per_min", jobs_per_min},
                             {"window_minutes", window_min}})
             .Dump();
}

Reader::Reader(std::shared_ptr<redis::Client> rdb, Clock now)
    : rdb_(std::move(rdb)), now_(now ? std::move(now) : [] { return Now(); }) {}

Result<std::vector<Worker>> Reader::workers(const Context& ctx) const {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // SCAN may return an empty page before it has finished, so the loop ends on the cursor coming
  // back as "0" and not on a page without keys.
  do {
    auto r = rdb_->Do(ctx, {"SCAN", cursor, "MATCH", std::string(kWorkerPrefix) + "*", "COUNT", "100"});
    if (!r) return Fail(r.error().wrap("telemetry: scan workers"));
    if (r->IsError()) return Fail(Error(r->Err()->message).wrap("telemetry: scan workers"));
    const auto* a = r->Array();
    // A SCAN reply is a pair of next cursor and key list; checking its shape here makes the
    // dereferences below valid.
    if (!a || a->size() != 2 || !(*a)[0].Str() || !(*a)[1].Array())
      return Fail(Error("unexpected reply").wrap("telemetry: scan workers"));
    cursor = *(*a)[0].Str();
    for (const auto& k : *(*a)[1].Array())
      if (const auto* s = k.Str()) keys.push_back(*s);
  } while (cursor != "0");

  std::vector<Worker> out;
  for (const auto& k : keys) {
    auto v = rdb_->Get(ctx, k);
    // A key can expire between the scan and this read. A missing, unreadable or malformed record
    // leaves out that worker without failing the call.
    if (!v || !*v) continue;
    auto j = wire::Parse(**v);
    if (!j || !j->is_object()) continue;
    Worker w;
    w.id = JsonStr(*j, "id");
    w.hostname = JsonStr(*j, "hostname");
    w.pid = JsonInt(*j, "pid");
    w.version = JsonStr(*j, "version");
    // An absent time reads as 0 and so becomes the Unix epoch.
    w.started_at = FromUnix(JsonInt(*j, "started_at"));
    w.last_heartbeat = FromUnix(JsonInt(*j, "beat"));
    w.encoder = JsonStr(*j, "encoder");
    if (const auto* g = j->get("gpu"); g && g->is_bool()) w.gpu = g->as_bool();
    out.push_back(std::move(w));
  }
  // Newest start first; the id breaks ties, so workers started in the same second keep a steady
  // order between calls although SCAN promises none.
  std::sort(out.begin(), out.end(), [](const Worker& a, const Worker& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id < b.id;
  });
  return out;
}

int64_t Reader::pending(const Context& ctx) const {
  // Without a range, XPENDING answers with a summary whose first element is the total of
  // unacknowledged entries.
  auto r = rdb_->Do(ctx, {"XPENDING", queue::kStream, queue::kGroup});
  if (!r || r->IsError()) return 0;
  const auto* a = r->Array();
  if (!a || a->empty()) return 0;
  return ToInt64((*a)[0]);
}

void Reader::throughput(const Context& ctx, Snapshot& s) const {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  std::vector<std::string> args{"MGET"};
  // Index 0 is the current minute and higher indexes go back in time: at 6030 s the keys end in
  // 100, 99, down to 91.
  for (int i = 0; i < kWindowMinutes; ++i) args.push_back(kThroughputPrefix + MinuteBucket(now - i * 60));
  auto r = rdb_->Do(ctx, args);
  // Leaves both throughput figures at their initial 0.
  if (!r || r->IsError() || !r->Array()) return;
  const auto& vals = *r->Array();
  int64_t sum = 0;
  for (size_t i = 0; i < vals.size(); ++i) {
    int64_t v = ToInt64(vals[i]);
    if (vals[i].Int()) v = 0;  // only text values are counters
    // Index 1 is the last complete minute; index 0 is still filling and would read low.
    if (i == 1) s.jobs_last_min = v;
    sum += v;
  }
  // The divisor must stay equal to kWindowMinutes. Minutes without a counter add 0 but still
  // count: 30 jobs in one minute of the window give 3.0.
  s.jobs_per_min = static_cast<double>(sum) / 10.0;
}

Result<size_t> Reader::Online(const Context& ctx) const {
  auto ws = workers(ctx);
  if (!ws) return Fail(ws.error());
  return ws->size();
}

Result<Snapshot> Reader::Take(const Context& ctx) const {
  Snapshot s;
  auto ws = workers(ctx);
  if (!ws) return Fail(ws.error());
  s.workers = std::move(*ws);
  s.active_count = static_cast<int>(s.workers.size());
  // Jobs waiting for a worker, not the stream's length: the stream keeps
  // every entry ever added, delivered and acknowledged ones too.
  if (auto n = queue::Waiting(ctx, *rdb_)) s.queue_depth = *n;
  s.pending = pending(ctx);
  throughput(ctx, s);
  return s;
}

}  // namespace vostrel::telemetry
