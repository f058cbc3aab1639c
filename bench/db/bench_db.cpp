// One named query through the pool, the prepared cache and the row decoder,
// against its anchor: the same statement prepared and run with bare libpq on
// one connection. Needs VOSTREL_DATABASE_URL.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "db/db.h"
#include "store/store.h"

using namespace vostrel;

namespace {
// The fields stand in the order of the columns kSQL selects: bigint, text, uuid, timestamp.
struct Row {
  int64_t n = 0;
  std::string text;
  Uuid id;
  Time at;
  VOSTREL_FIELDS(n, text, id, at)
};
// The casts tell the server the parameter types, which PQprepare below leaves open by passing
// none. Both sides run this one text, and it reads no table, so the measured difference comes from
// the client side.
constexpr const char* kSQL = "SELECT $1::bigint, $2::text, '6ba7b810-9dad-11d1-80b4-00c04fd430c8'::uuid, now()";
constexpr int kRounds = 10000;
constexpr int kBlocks = 3;  // alternated, best of each kept: the machine may be busy

double per_op(std::chrono::steady_clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}
}  // namespace

int main() {
  const char* url = std::getenv("VOSTREL_DATABASE_URL");
  if (!url) {
    std::fprintf(stderr, "bench_db: VOSTREL_DATABASE_URL is not set\n");
    return 2;
  }
  PGconn* raw = PQconnectdb(url);
  if (PQstatus(raw) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_db: %s", PQerrorMessage(raw));
    return 1;
  }
  // The name "a" exists on this connection only; the anchor loop runs the statement by it.
  PQclear(PQprepare(raw, "a", kSQL, 0, nullptr));
  const char* vals[2] = {"7", "hello"};
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, url);
  if (!pool) {
    std::fprintf(stderr, "bench_db: %s\n", pool.error().message().c_str());
    return 1;
  }
  store::Store st = store::New(*pool);
  // The first call comes before any timer starts, so whatever first use costs stays out of the
  // blocks.
  const store::Query q{"Bench", store::Kind::kOne, kSQL};
  (void)st.queries.one<Row>(ctx, q, int64_t(7), "hello");

  double anchor = 1e9, ours = 1e9, tx = 1e9;
  for (int b = 0; b < kBlocks; ++b) {
    auto t0 = std::chrono::steady_clock::now();
    // Null lengths and formats send both values as text. Each result is freed at once and its
    // columns are never read, so the anchor carries no decoding cost.
    for (int i = 0; i < kRounds; ++i) PQclear(PQexecPrepared(raw, "a", 2, vals, nullptr, nullptr, 0));
    anchor = std::min(anchor, per_op(std::chrono::steady_clock::now() - t0, kRounds));

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto r = st.queries.one<Row>(ctx, q, int64_t(7), "hello");
      if (!r) {
        std::fprintf(stderr, "bench_db: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    ours = std::min(ours, per_op(std::chrono::steady_clock::now() - t0, kRounds));

    t0 = std::chrono::steady_clock::now();
    // A quarter of the rounds, 2500, because a transaction takes several round trips; per_op must
    // then divide by kTx, not kRounds.
    constexpr int kTx = kRounds / 4;
    for (int i = 0; i < kTx; ++i) {
      auto r = st.WithTenantTx(ctx, Uuid::New(), [&](store::Queries& qs) -> Status {
        VOSTREL_TRY(qs.one<Row>(ctx, q, int64_t(i), "x"));
        return Ok();
      });
      if (!r) {
        std::fprintf(stderr, "bench_db: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    tx = std::min(tx, per_op(std::chrono::steady_clock::now() - t0, kTx));
  }
  PQfinish(raw);

  std::printf("libpq prepared (anchor): %.1f us/query\n", anchor);
  std::printf("Queries::one<Row>:       %.1f us/query\n", ours);
  std::printf("WithTenantTx + one:      %.1f us/transaction (4 round trips)\n", tx);
  // Compares the best block of each side: 60 us against 50 us prints 1.20, over the goal. The goal
  // is only printed and doesn't change the exit status.
  std::printf("ratio: %.2f (goal 1.15)\n", ours / anchor);
  return 0;
}
