// A tenant point read through WithTenantTx (set the tenant, select one asset,
// commit) and through WithTenantRead (the same in one round trip, as a GET
// reads) with N client threads, against two anchors with the same N clients,
// in the same run: pgbench running the same statements in a transaction, and
// pgbench running the bare SELECT, prepared, one statement per transaction
// (one round trip, the floor), with the tenant set for its session so that
// row-level security filters the same way.
// Needs VOSTREL_DATABASE_URL and VOSTREL_ADMIN_DATABASE_URL (scripts/services)
// and pgbench on PATH. Usage: bench_store [N ...] (default 1 4 8), seconds per
// run from VOSTREL_BENCH_SECONDS (default 2), rounds per N from
// VOSTREL_BENCH_ROUNDS (default 11); the median of the rounds' ratios. Many
// short rounds rather than a few long ones: on a VM the host takes whole
// seconds away at a time, and a pair that runs close together meets the same.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "store/store.h"

using namespace vostrel;

namespace {

constexpr const char* kDB = "vostrel_bench_store";

std::string withDatabase(const std::string& url, const std::string& db, const std::string& extra = "") {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto q = url.find('?');
  std::string base = url.substr(0, slash) + "/" + db;
  std::string query = q == std::string::npos ? "" : url.substr(q + 1);
  if (!extra.empty()) query += (query.empty() ? "" : "&") + extra;
  return query.empty() ? base : base + "?" + query;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  return 1;
}

// Which of our two paths a run takes.
enum class Path { kTx, kRead };

// Transactions per second of our path with n threads for the given time.
double ours(const store::Store& st, Path path, Uuid tenant, Uuid asset, int n, std::chrono::seconds d,
            std::string& err) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> th;
  auto ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    th.emplace_back([&] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto read = [&](auto& q) -> Status {
          VOSTREL_TRY(q.GetAssetMaster(ctx, {.id = asset, .tenant_id = tenant}));
          return Ok();
        };
        auto s = path == Path::kTx ? st.WithTenantTx(ctx, tenant, read) : st.WithTenantRead(ctx, tenant, read);
        if (!s) {
          if (!bad.exchange(true)) err = s.error().message();
          break;
        }
        ++mine;
      }
      done += mine;
    });
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : th) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return bad ? -1 : static_cast<double>(done.load()) / secs;
}

constexpr const char* kPointRead =
    "SELECT name, asset_type, enabled FROM assets WHERE id = :asset AND tenant_id = :tenant;\n";

// pgbench's "tps = ..." figure for a script; env goes before the command.
double pgbench(const std::string& url, const std::string& mode, const std::string& script_text, const std::string& env,
               Uuid tenant, Uuid asset, int n, std::chrono::seconds d, std::string& err) {
  std::string script = "/tmp/bench_store_" + std::to_string(::getpid()) + ".sql";
  std::ofstream(script) << script_text;
  std::string out = script + ".out";
  std::string cmd = env + "pgbench -n -M " + mode + " -c " + std::to_string(n) + " -j " + std::to_string(n) + " -T " +
                    std::to_string(d.count()) + " -D tenant=" + tenant.String() + " -D asset=" + asset.String() +
                    " -f " + script + " '" + url + "' > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string line, all;
  double tps = -1;
  while (std::getline(in, line)) {
    all += line + "\n";
    if (line.rfind("tps = ", 0) == 0) tps = std::atof(line.c_str() + 6);
  }
  std::remove(script.c_str());
  std::remove(out.c_str());
  if (rc != 0 || tps <= 0) err = "pgbench failed: " + all;
  return tps;
}

// The statements our path runs, in a transaction.
double anchor(const std::string& url, const std::string& mode, Uuid tenant, Uuid asset, int n, std::chrono::seconds d,
              std::string& err) {
  return pgbench(
      url, mode,
      std::string("BEGIN;\nSELECT set_config('app.current_tenant', :tenant, true);\n") + kPointRead + "COMMIT;\n", "",
      tenant, asset, n, d, err);
}

// The floor: the SELECT alone, prepared, its tenant set once per session.
double floor_anchor(const std::string& url, Uuid tenant, Uuid asset, int n, std::chrono::seconds d, std::string& err) {
  return pgbench(url, "prepared", kPointRead, "PGOPTIONS='-c app.current_tenant=" + tenant.String() + "' ", tenant,
                 asset, n, d, err);
}

}  // namespace

int main(int argc, char** argv) {
  const char* app = std::getenv("VOSTREL_DATABASE_URL");
  const char* admin = std::getenv("VOSTREL_ADMIN_DATABASE_URL");
  if (!app || !admin) return fail("VOSTREL_DATABASE_URL and VOSTREL_ADMIN_DATABASE_URL must be set");
  std::vector<int> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(std::max(1, std::atoi(argv[i])));
  if (ns.empty()) ns = {1, 4, 8};
  const char* secs_env = std::getenv("VOSTREL_BENCH_SECONDS");
  std::chrono::seconds d(secs_env ? std::max(1, std::atoi(secs_env)) : 2);
  const char* rounds_env = std::getenv("VOSTREL_BENCH_ROUNDS");
  int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 11;
  auto ctx = Context::Background();

  // A database of its own, migrated like a real installation.
  {
    auto conn = db::Connection::Open(ctx, admin);
    if (!conn) return fail(conn.error().message());
    (void)conn->Exec(ctx, std::string("DROP DATABASE IF EXISTS ") + kDB + " WITH (FORCE)");
    if (auto r = conn->Exec(ctx, std::string("CREATE DATABASE ") + kDB); !r) return fail(r.error().message());
  }
  if (auto m = db::Migrate(withDatabase(admin, kDB)); !m && !m.error().is(db::kMigrateNoChange))
    return fail("migrate: " + m.error().message());

  int maxn = *std::max_element(ns.begin(), ns.end());
  auto pool = db::Connect(ctx, withDatabase(app, kDB, "pool_max_conns=" + std::to_string(maxn)));
  if (!pool) return fail(pool.error().message());
  store::Store st = store::New(*pool);
  auto ten = st.queries.CreateTenant(ctx, {.name = "bench", .slug = "bench-" + Uuid::New().String()});
  if (!ten) return fail(ten.error().message());
  Uuid asset;
  for (int i = 0; i < 1000; ++i) {  // a table of some size, one row read
    auto a = st.queries.CreateAsset(ctx, {.tenant_id = ten->id, .name = "asset " + std::to_string(i)});
    if (!a) return fail(a.error().message());
    if (i == 500) asset = a->id;
  }
  std::string err;
  double worst = 1e9, worst_floor = 1e9, worst_read = 1e9;
  for (int n : ns) {
    // Warm both paths, then the rounds.
    (void)ours(st, Path::kTx, ten->id, asset, n, std::chrono::seconds(1), err);
    (void)ours(st, Path::kRead, ten->id, asset, n, std::chrono::seconds(1), err);
    // The anchor speaks the protocol our pool speaks (parameters, unnamed
    // statements); the prepared-statement figure is shown beside it. Each
    // path runs next to its anchor, first in one round and second in the
    // next, and each round gives a ratio: the median ratio is the figure, so
    // that the machine's drift between rounds (large on a VM) cancels.
    std::vector<double> as, os, fs, rs, tx_ratio, floor_ratio, read_ratio;
    for (int round = 0; round < rounds; ++round) {
      bool ours_first = round % 2 == 0;
      double a = 0, o = 0, r = 0, f = 0;
      auto measure = [&](bool anchor_side, bool tx) -> bool {
        double& v = anchor_side ? (tx ? a : f) : (tx ? o : r);
        if (anchor_side)
          v = tx ? anchor(withDatabase(app, kDB), "extended", ten->id, asset, n, d, err)
                 : floor_anchor(withDatabase(app, kDB), ten->id, asset, n, d, err);
        else v = ours(st, tx ? Path::kTx : Path::kRead, ten->id, asset, n, d, err);
        return v > 0;
      };
      for (bool tx : {true, false})
        if (!measure(!ours_first, tx) || !measure(ours_first, tx)) return fail(err);
      as.push_back(a);
      os.push_back(o);
      fs.push_back(f);
      rs.push_back(r);
      tx_ratio.push_back(o / a);
      floor_ratio.push_back(o / f);
      read_ratio.push_back(r / f);
    }
    double p = anchor(withDatabase(app, kDB), "prepared", ten->id, asset, n, d, err);
    if (p <= 0) return fail(err);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto list = [](const std::vector<double>& v, const char* fmt) {
      std::string out;
      char buf[32];
      for (double x : v) {
        std::snprintf(buf, sizeof buf, fmt, x);
        out += (out.empty() ? "" : " ") + std::string(buf);
      }
      return out;
    };
    double ratio = median(tx_ratio), to_floor = median(floor_ratio), read = median(read_ratio);
    worst = std::min(worst, ratio);
    worst_floor = std::min(worst_floor, to_floor);
    worst_read = std::min(worst_read, read);
    std::printf("N=%d: WithTenantTx point read %s tx/s; pgbench -M extended %s; -M prepared %.0f (ratio %.2f)\n", n,
                list(os, "%.0f").c_str(), list(as, "%.0f").c_str(), p, median(os) / p);
    std::printf("N=%d per round against pgbench -M extended: %s\n", n, list(tx_ratio, "%.2f").c_str());
    std::printf("N=%d against pgbench -M extended: ratio: %.2f (goal 1.0)\n", n, ratio);
    std::printf("N=%d WithTenantRead point read %s tx/s; one prepared SELECT %s\n", n, list(rs, "%.0f").c_str(),
                list(fs, "%.0f").c_str());
    std::printf("N=%d per round WithTenantRead against one prepared SELECT: %s\n", n, list(read_ratio, "%.2f").c_str());
    std::printf("N=%d WithTenantTx against one prepared SELECT: ratio: %.2f\n", n, to_floor);
    std::printf("N=%d WithTenantRead against one prepared SELECT: ratio: %.2f (goal 0.9)\n", n, read);
  }
  (void)pool;
  {
    auto conn = db::Connection::Open(ctx, admin);
    if (conn) (void)conn->Exec(ctx, std::string("DROP DATABASE IF EXISTS ") + kDB + " WITH (FORCE)");
  }
  std::printf("the lowest N: ratio: %.2f (goal 1.0)\n", worst);
  std::printf("the lowest N, WithTenantTx against one prepared SELECT: ratio: %.2f\n", worst_floor);
  std::printf("the lowest N, WithTenantRead against one prepared SELECT: ratio: %.2f (goal 0.9)\n", worst_read);
  std::printf("load average: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
