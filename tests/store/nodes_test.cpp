// Worker and edge nodes: look-up by token digest only while active,
// heartbeats that keep reported values on empty headers, and the online count.
#include <gtest/gtest.h>

#include "qb_support.h"

namespace vostrel {
namespace {

using namespace qb;
using store::EdgeNode;
using store::WorkerNode;

// Drives worker and edge nodes through Q(st), with no tenant set: create, heartbeat, look up by
// digest, switch status, delete. A node is created first, since its id feeds the heartbeats and
// status changes, while the digest kept by the test is what finds it again. digest() joins two
// fresh UUIDs, so separate nodes do not collide on the hash.
std::string digest() { return Uuid::New().String() + Uuid::New().String(); }

TEST(WorkerNodes, LookupFollowsStatusAndHeartbeatsKeepReportedValues) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  const std::string hash = digest();
  WorkerNode n = must(Q(st).CreateWorkerNode(bg(), "gpu-box", hash));
  EXPECT_EQ(n.status, "active");
  EXPECT_FALSE(n.last_seen_at.has_value());
  EXPECT_EQ(n.jobs_done, 0);

  // A heartbeat sequence; empty texts keep what was reported before, the
  // address and the GPU flag are always replaced.
  struct Beat {
    store::TouchWorkerNodeParams in;
    // What the node must hold after this beat, which can differ from what the beat sent.
    const char *hostname, *os, *version, *encoder;
  };
  // The beats build on each other, so their order matters. The second sends no hostname and must
  // still read "host-1", while its version moves to 1.3.0; the third changes the hostname and
  // keeps that 1.3.0.
  const Beat beats[] = {
      {{n.id, "10.0.0.1", "host-1", "linux", "1.2.0", "nvenc", true}, "host-1", "linux", "1.2.0", "nvenc"},
      {{n.id, "10.0.0.2", "", "", "1.3.0", "", false}, "host-1", "linux", "1.3.0", "nvenc"},
      {{n.id, "", "host-2", "", "", "", true}, "host-2", "linux", "1.3.0", "nvenc"},
  };
  for (const Beat& b : beats) {
    must(Q(st).TouchWorkerNode(bg(), b.in));
    WorkerNode got = must(Q(st).GetWorkerNodeByTokenHash(bg(), hash));
    EXPECT_EQ(got.hostname, b.hostname);
    EXPECT_EQ(got.os, b.os);
    EXPECT_EQ(got.version, b.version);
    EXPECT_EQ(got.encoder, b.encoder);
    EXPECT_EQ(got.gpu, b.in.gpu);
    // Compared with the sent value itself: the third beat sends an empty address, and the stored
    // one must become empty too.
    EXPECT_EQ(got.last_seen_ip, b.in.ip);
    EXPECT_TRUE(got.last_seen_at.has_value());
  }

  must(Q(st).IncWorkerNodeJobsDone(bg(), n.id));
  must(Q(st).IncWorkerNodeJobsDone(bg(), n.id));
  must(Q(st).IncWorkerNodeJobsFailed(bg(), n.id));
  WorkerNode got = must(Q(st).GetWorkerNodeByTokenHash(bg(), hash));
  EXPECT_EQ(got.jobs_done, 2);
  EXPECT_EQ(got.jobs_failed, 1);

  // Disabled: the digest no longer authenticates; re-enabled: the same token works again.
  must(Q(st).SetWorkerNodeStatus(bg(), {.id = n.id, .status = "disabled"}));
  EXPECT_TRUE(failure(Q(st).GetWorkerNodeByTokenHash(bg(), hash)).is(db::kNoRows));
  must(Q(st).SetWorkerNodeStatus(bg(), {.id = n.id, .status = "active"}));
  EXPECT_EQ(must(Q(st).GetWorkerNodeByTokenHash(bg(), hash)).id, n.id);
  // 23514 is PostgreSQL's check_violation: the table itself limits the status values.
  EXPECT_EQ(failure(Q(st).SetWorkerNodeStatus(bg(), {.id = n.id, .status = "paused"})).sqlstate(), "23514");
  // 23505 is unique_violation; the name differs, so the repeated hash is what clashes.
  EXPECT_EQ(failure(Q(st).CreateWorkerNode(bg(), "twin", hash)).sqlstate(), "23505");

  must(Q(st).DeleteWorkerNode(bg(), n.id));
  EXPECT_TRUE(failure(Q(st).GetWorkerNodeByTokenHash(bg(), hash)).is(db::kNoRows));
}

TEST(WorkerNodes, OnlineMeansActiveAndSeenWithinTwoMinutes) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  // The online count spans the whole table, so rows left by others would spoil the expected
  // number.
  sql(pool, "DELETE FROM worker_nodes");
  struct Case {
    const char* status;
    // Empty means SQL NULL, a node that has not been seen yet.
    std::optional<std::string> seen_ago;
    bool online;
  };
  // 119 and 121 seconds sit on either side of the 120-second limit. A disabled node seen 5 seconds
  // ago must not count, so the expected total is 2.
  const Case cases[] = {
      {"active", "119 seconds", true}, {"active", "5 seconds", true},    {"active", "121 seconds", false},
      {"active", std::nullopt, false}, {"disabled", "5 seconds", false},
  };
  int64_t want = 0;
  for (const Case& c : cases) {
    WorkerNode n = must(Q(st).CreateWorkerNode(bg(), "w", digest()));
    sql(pool, "UPDATE worker_nodes SET status = $2, last_seen_at = now() - $3::interval WHERE id = $1", n.id,
        std::string(c.status), c.seen_ago);
    want += c.online;
  }
  EXPECT_EQ(must(Q(st).CountOnlineWorkerNodes(bg())), want);

  auto list = must(Q(st).ListWorkerNodes(bg()));
  ASSERT_EQ(list.size(), std::size(cases));
  // Newest first; equal creation times are allowed.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].created_at, list[i].created_at);
}

TEST(EdgeNodes, LookupAndHeartbeat) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  const std::string hash = digest();
  EdgeNode n = must(Q(st).CreateEdgeNode(bg(), "edge-eu", hash));
  must(Q(st).TouchEdgeNode(bg(), {n.id, "192.0.2.7", "edge-1", "2.0", "https://e1.example"}));
  // Empty texts again: the address is replaced, while hostname, version and public URL stay from
  // the first beat.
  must(Q(st).TouchEdgeNode(bg(), {n.id, "192.0.2.8", "", "", ""}));
  EdgeNode got = must(Q(st).GetEdgeNodeByTokenHash(bg(), hash));
  EXPECT_EQ(got.hostname, "edge-1");
  EXPECT_EQ(got.version, "2.0");
  EXPECT_EQ(got.public_url, "https://e1.example");
  EXPECT_EQ(got.last_seen_ip, "192.0.2.8");
  EXPECT_EQ(got.region, "");
  EXPECT_TRUE(got.last_seen_at.has_value());

  must(Q(st).SetEdgeNodeStatus(bg(), {.id = n.id, .status = "disabled"}));
  EXPECT_TRUE(failure(Q(st).GetEdgeNodeByTokenHash(bg(), hash)).is(db::kNoRows));
  // The table was not emptied here, so the test searches the list for its own node instead of
  // counting rows.
  bool listed = false;
  for (const EdgeNode& e : must(Q(st).ListEdgeNodes(bg()))) listed |= e.id == n.id && e.status == "disabled";
  EXPECT_TRUE(listed);
  must(Q(st).DeleteEdgeNode(bg(), n.id));
  for (const EdgeNode& e : must(Q(st).ListEdgeNodes(bg()))) EXPECT_NE(e.id, n.id);
}

}  // namespace
}  // namespace vostrel
