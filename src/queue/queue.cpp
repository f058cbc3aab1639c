/*
 * Keeps the transcode jobs in one Redis stream read through one consumer group. Enqueue adds an
 * entry, Claim hands it to a consumer, which leaves it pending in Redis, and Ack ends that pending
 * state. The other functions look at the undelivered tail past the group's last delivered id, at
 * the pending list, or at both, to count waiting jobs, find live ones or trim settled entries. No
 * queue state is held in the process, so several processes can share the stream; the group must
 * exist first, which New sees to.
 */
#include "queue/queue.h"

#include <charconv>
#include <cstdint>

#include "redis/redis.h"

namespace vostrel::queue {

// Makes the group, and with MKSTREAM the stream, before handing out a Queue. Start id 0 lets the
// group also deliver entries added before it was made.
Result<std::shared_ptr<Queue>> Queue::New(const Context& ctx, std::shared_ptr<redis::Client> rdb) {
  auto r = rdb->Do(ctx, {"XGROUP", "CREATE", kStream, kGroup, "0", "MKSTREAM"});
  if (!r) return Fail(r.error().wrap("queue: create group"));
  // Do succeeds whenever Redis answered, so a refusal has to be looked for in the reply. BUSYGROUP
  // means the group is already there, as on a restart, and counts as success.
  if (r->IsError() && r->Err()->message.find("BUSYGROUP") == std::string::npos)
    return Fail(Error(r->Err()->message).wrap("queue: create group"));
  return std::shared_ptr<Queue>(new Queue(std::move(rdb)));
}

Status Queue::Enqueue(const Context& ctx, const std::string& job_id, const std::string& tenant_id,
                      const std::string& asset_id, const std::string& preset) const {
  auto r = rdb_->XAdd(ctx, kStream,
                      {{"job_id", job_id}, {"tenant_id", tenant_id}, {"asset_id", asset_id}, {"preset", preset}});
  if (!r) return Fail(r.error());
  return Ok();
}

// Reads at most one entry. The id ">" asks for entries not yet delivered to the group, so what
// another consumer holds is not returned; that comes back through Reap. A wait that runs out gives
// an empty optional, not an error. In Redis a wait of 0 blocks without limit, so ctx is then what
// ends it.
Result<std::optional<Job>> Queue::Claim(const Context& ctx, const std::string& consumer,
                                        std::chrono::milliseconds wait) const {
  auto r = rdb_->XReadGroup(ctx, kGroup, consumer, kStream, 1, wait, ">");
  if (!r) return Fail(r.error().wrap("queue: read group"));
  if (r->empty()) return std::optional<Job>{};
  const auto& m = r->front();
  Job j;
  j.entry_id = m.id;
  for (auto& [k, v] : m.fields) {
    if (k == "job_id") j.job_id = v;
    else if (k == "tenant_id") j.tenant_id = v;
    else if (k == "asset_id") j.asset_id = v;
    else if (k == "preset") j.preset = v;
  }
  return std::optional<Job>(j);
}

Status Queue::Ack(const Context& ctx, const std::string& entry_id) const {
  auto r = rdb_->XAck(ctx, kStream, kGroup, {entry_id});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {
struct GroupInfo {
  std::string last_delivered = "0-0";  // "0-0" when nothing was delivered yet
  std::optional<int64_t> lag;          // undelivered entries, when Redis knows
};

// Finds the group's row in XINFO GROUPS, where each group is a flat list of names and values in
// turn. A nil lag leaves the optional empty, which tells Waiting to count for itself.
Result<GroupInfo> ReadGroupInfo(const Context& ctx, redis::Client& rdb) {
  auto r = rdb.Do(ctx, {"XINFO", "GROUPS", kStream});
  if (!r) return Fail(r.error().wrap("queue: group info"));
  if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: group info"));
  const auto* groups = r->Array();
  if (!groups) return Fail("queue: group info: unexpected reply");
  for (const auto& g : *groups) {
    const auto* kv = g.Array();
    if (!kv) continue;
    std::string name;
    GroupInfo info;
    for (size_t i = 0; i + 1 < kv->size(); i += 2) {
      const auto* k = (*kv)[i].Str();
      if (!k) continue;
      const auto& v = (*kv)[i + 1];
      if (*k == "name" && v.Str()) name = *v.Str();
      else if (*k == "last-delivered-id" && v.Str() && !v.Str()->empty()) info.last_delivered = *v.Str();
      else if (*k == "lag" && v.Int()) info.lag = *v.Int();
    }
    if (name == kGroup) return info;
  }
  return Fail("queue: group info: no group \"workers\"");
}

Result<std::string> LastDelivered(const Context& ctx, redis::Client& rdb) {
  VOSTREL_ASSIGN(GroupInfo info, ReadGroupInfo(ctx, rdb));
  return info.last_delivered;
}
}  // namespace

// Takes the group's lag when Redis gives one. Otherwise it counts the entries after the last
// delivered id in pages of 500: 1200 waiting entries read as 500 + 500 + 200, and the short third
// page ends the loop. The "(" makes the lower bound exclusive, so the last entry of a page is not
// counted again on the next.
Result<int64_t> Waiting(const Context& ctx, redis::Client& rdb) {
  VOSTREL_ASSIGN(GroupInfo info, ReadGroupInfo(ctx, rdb));
  if (info.lag) return *info.lag;
  int64_t n = 0;
  std::string start = info.last_delivered;
  for (;;) {
    auto r = rdb.Do(ctx, {"XRANGE", kStream, "(" + start, "+", "COUNT", "500"});
    if (!r) return Fail(r.error().wrap("queue: range"));
    if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: range"));
    const auto* items = r->Array();
    if (!items || items->empty()) return n;
    n += static_cast<int64_t>(items->size());
    const auto* last = items->back().Array();
    if (!last || last->empty() || !(*last)[0].Str()) return n;
    start = *(*last)[0].Str();
    if (items->size() < 500) return n;
  }
}

namespace {
// "ms-seq" as its two numbers.
bool ParseEntryID(std::string_view id, uint64_t* ms, uint64_t* seq) {
  // Both halves must be digits to their end: "1700-3" gives 1700 and 3, while "1700" or "1700-3x"
  // is refused.
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = id.substr(0, dash), b = id.substr(dash + 1);
  auto [p1, e1] = std::from_chars(a.data(), a.data() + a.size(), *ms);
  auto [p2, e2] = std::from_chars(b.data(), b.data() + b.size(), *seq);
  return e1 == std::errc() && p1 == a.data() + a.size() && e2 == std::errc() && p2 == b.data() + b.size();
}
}  // namespace

// Trims below the oldest entry still wanted. With last delivery 1700-3 and nothing pending, min_id
// is 1700-4, so 1700-3 goes too; with 1650-0 the oldest pending, min_id becomes 1650-0 and that
// entry stays, since MINID removes only smaller ids. A sequence at its maximum carries into the
// next millisecond.
Result<int64_t> Queue::Trim(const Context& ctx) const {
  VOSTREL_ASSIGN(std::string delivered, LastDelivered(ctx, *rdb_));
  uint64_t ms = 0, seq = 0;
  // 0-0 means nothing was delivered yet, so nothing can be settled.
  if (!ParseEntryID(delivered, &ms, &seq) || (ms == 0 && seq == 0)) return int64_t{0};
  // Everything up to the last delivery is settled unless still pending.
  std::string min_id =
      seq == UINT64_MAX ? std::to_string(ms + 1) + "-0" : std::to_string(ms) + "-" + std::to_string(seq + 1);
  // Asked after the last delivery was read: an entry delivered in between has a higher id than the
  // one read, so it is kept. In the other order an entry could be delivered after the pending list
  // was read and be trimmed while still held.
  auto p = rdb_->Do(ctx, {"XPENDING", kStream, kGroup});
  if (!p) return Fail(p.error().wrap("queue: xpending"));
  if (p->IsError()) return Fail(Error(p->Err()->message).wrap("queue: xpending"));
  // The summary: count, smallest id, greatest id, consumers.
  if (const auto* sum = p->Array(); sum && sum->size() >= 2 && (*sum)[1].Str()) min_id = *(*sum)[1].Str();
  auto r = rdb_->Do(ctx, {"XTRIM", kStream, "MINID", min_id});
  if (!r) return Fail(r.error().wrap("queue: trim"));
  if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: trim"));
  return r->Int() ? *r->Int() : int64_t{0};
}

Result<bool> Queue::HasQueuedEntry(const Context& ctx, const std::string& job_id) const {
  VOSTREL_ASSIGN(std::string start, LastDelivered(ctx, *rdb_));
  // Only the undelivered tail is read, page by page.
  for (;;) {
    auto r = rdb_->Do(ctx, {"XRANGE", kStream, "(" + start, "+", "COUNT", "200"});
    if (!r) return Fail(r.error().wrap("queue: range"));
    if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: range"));
    const auto* items = r->Array();
    if (!items || items->empty()) return false;
    for (const auto& it : *items) {
      const auto* e = it.Array();
      if (!e || e->size() < 2) continue;
      // Moves the cursor before the fields are looked at, so the next page starts past this entry
      // even if its fields are unreadable.
      if (const auto* id = (*e)[0].Str()) start = *id;
      const auto* kv = (*e)[1].Array();
      if (!kv) continue;
      for (size_t i = 0; i + 1 < kv->size(); i += 2) {
        const auto* k = (*kv)[i].Str();
        const auto* v = (*kv)[i + 1].Str();
        if (k && v && *k == "job_id" && *v == job_id) return true;
      }
    }
    if (items->size() < 200) return false;
  }
}

namespace {
// The job id field of XRANGE entries; the id of the last one in *last.
void CollectJobIDs(const redis::Reply& r, std::set<std::string>& out, std::string* last) {
  const auto* items = r.Array();
  if (!items) return;
  for (const auto& it : *items) {
    const auto* e = it.Array();
    if (!e || e->size() < 2) continue;
    if (const auto* id = (*e)[0].Str(); id && last) *last = *id;
    const auto* kv = (*e)[1].Array();
    if (!kv) continue;
    for (size_t i = 0; i + 1 < kv->size(); i += 2) {
      const auto* k = (*kv)[i].Str();
      const auto* v = (*kv)[i + 1].Str();
      if (k && v && *k == "job_id") out.insert(*v);
    }
  }
}
}  // namespace

// The order of the two reads matters. An entry delivered after the last delivered id was read
// still lies past that id and is found in the tail; reading the pending list first could miss an
// entry delivered between the two reads and leave out a live job.
Result<std::set<std::string>> Queue::LiveJobIDs(const Context& ctx) const {
  // A Redis that lost its data lost the group too: make it again (as at start).
  auto g = rdb_->Do(ctx, {"XGROUP", "CREATE", kStream, kGroup, "0", "MKSTREAM"});
  if (!g) return Fail(g.error().wrap("queue: create group"));
  if (g->IsError() && g->Err()->message.find("BUSYGROUP") == std::string::npos)
    return Fail(Error(g->Err()->message).wrap("queue: create group"));
  std::set<std::string> out;
  // The undelivered tail, page by page.
  VOSTREL_ASSIGN(std::string start, LastDelivered(ctx, *rdb_));
  for (;;) {
    auto r = rdb_->Do(ctx, {"XRANGE", kStream, "(" + start, "+", "COUNT", "500"});
    if (!r) return Fail(r.error().wrap("queue: range"));
    if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: range"));
    size_t n = r->Array() ? r->Array()->size() : 0;
    CollectJobIDs(*r, out, &start);
    if (n < 500) break;
  }
  // Delivered entries not yet acknowledged: as many as jobs under way.
  auto p = rdb_->Do(ctx, {"XPENDING", kStream, kGroup, "-", "+", "10000"});
  if (!p) return Fail(p.error().wrap("queue: xpending"));
  if (p->IsError()) return Fail(Error(p->Err()->message).wrap("queue: xpending"));
  if (const auto* rows = p->Array()) {
    for (const auto& row : *rows) {
      const auto* f = row.Array();
      if (!f || f->empty() || !(*f)[0].Str()) continue;
      const std::string& id = *(*f)[0].Str();
      // XPENDING rows carry ids but no fields, so the entry is fetched by a range from its id to
      // the same id. One already gone from the stream gives an empty range and adds nothing.
      auto e = rdb_->Do(ctx, {"XRANGE", kStream, id, id});
      if (!e) return Fail(e.error().wrap("queue: range"));
      if (!e->IsError()) CollectJobIDs(*e, out, nullptr);
    }
  }
  return out;
}

}  // namespace vostrel::queue
