// File-store files (expiry renewal, expiry listings, overview aggregates) and
// the download analytics, which run inside the tenant's transaction only.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "qb_support.h"

namespace vostrel::store_store_files_test {
namespace {

using namespace qb;
using qb::bg;
using store::StoreFile;

// Runs the store-file, expiry, overview and download-analytics queries against a test database and
// compares the rows and sums they return. new_file creates an asset and then a file row under the
// same asset id, which tests afterwards age or expire with raw SQL. Analytics tests write events
// inside a tenant transaction, through the store's own insert or through insert_events, which can
// back-date them, and read them in that transaction or a later one. Windows are given in days, so
// an event's age decides whether a query counts it.
struct FileSpec {
  Uuid tenant{};
  std::string content_type = "application/pdf";
  std::optional<int64_t> size = 10;
  std::string name = "file";
  std::optional<Uuid> parent{};
  std::optional<Uuid> folder{};
  bool enabled = true;
};

// The asset goes in first because the file row is keyed by its id. The name serves twice, as the
// asset's name and as the file's title.
StoreFile new_file(const store::Store& st, db::Querier& pool, const FileSpec& f) {
  Uuid asset = NewAsset(pool, {.tenant = f.tenant,
                               .name = f.name,
                               .size = f.size,
                               .type = "store",
                               .enabled = f.enabled,
                               .parent = f.parent,
                               .folder = f.folder});
  // A file with a parent gets an explicit object key; one without a parent keeps the empty key
  // that the first test checks.
  if (f.parent)
    return must(
        Q(st).CreateStoreFileWithKey(bg(), {asset, f.tenant, f.content_type, f.name, "t/x/assets/y/mp4/720p.mp4"}));
  return must(Q(st).CreateStoreFile(bg(), {asset, f.tenant, f.content_type, f.name}));
}

TEST(StoreFiles, DefaultsShareSettingsAndCounters) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "sf-defaults");
  StoreFile f = new_file(st, *t->Pool(), {.tenant = a});
  EXPECT_EQ(f.download_count, 0);
  EXPECT_FALSE(f.expires_at.has_value());
  EXPECT_FALSE(f.hotlink_enabled);
  EXPECT_TRUE(f.grab_enabled);
  EXPECT_EQ(f.password_hash, "");
  EXPECT_FALSE(f.max_downloads.has_value());
  EXPECT_EQ(f.object_key, "");
  // 23505 is PostgreSQL's unique violation: an asset can have one file row at most.
  EXPECT_EQ(failure(Q(st).CreateStoreFile(bg(), {f.asset_id, a, "x/y", "again"})).sqlstate(), "23505");

  // By position: hotlink, grab, password hash, download limit. Each value differs from the default
  // checked above, so a column left unwritten would show.
  must(Q(st).SetStoreFileShare(bg(), {f.asset_id, true, false, "$argon2id$x", 5}));
  // One view against two downloads, so counters that were mixed up could not pass.
  must(Q(st).IncStoreFileView(bg(), f.asset_id));
  must(Q(st).IncStoreFileDownload(bg(), f.asset_id));
  must(Q(st).IncStoreFileDownload(bg(), f.asset_id));
  StoreFile g = must(Q(st).GetStoreFile(bg(), f.asset_id));
  EXPECT_TRUE(g.hotlink_enabled);
  EXPECT_FALSE(g.grab_enabled);
  EXPECT_EQ(g.password_hash, "$argon2id$x");
  EXPECT_EQ(g.max_downloads, 5);
  EXPECT_EQ(g.view_count, 1);
  EXPECT_EQ(g.download_count, 2);

  // The asset read is scoped by tenant; the file row by asset id alone.
  auto row = must(Q(st).GetStoreAsset(bg(), {.id = f.asset_id, .tenant_id = a}));
  EXPECT_EQ(row.asset_type, "store");
  EXPECT_EQ(row.size_bytes, 10);
  EXPECT_TRUE(failure(Q(st).GetStoreAsset(bg(), {.id = f.asset_id, .tenant_id = Uuid::New()})).is(db::kNoRows));
  must(Q(st).DeleteStoreFile(bg(), f.asset_id));
  EXPECT_TRUE(failure(Q(st).GetStoreFile(bg(), f.asset_id)).is(db::kNoRows));
}

TEST(StoreFiles, DownloadRenewsExpiryAtMostOncePerDay) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sf-touch");
  struct Case {
    const char* name;
    std::optional<std::string> last_ago;  // nullopt: never downloaded
    bool renewed;
  };
  // The cases lie well to either side of the one-day limit, so the time the test itself takes
  // cannot change a result.
  const Case cases[] = {{"first download", std::nullopt, true},
                        {"an hour after the last renewal", "1 hour", false},
                        {"a day and an hour after", "25 hours", true}};
  // Taken once, so that all cases compare with the same instant. PostgreSQL keeps microseconds, so
  // the exact comparison below needs an expiry no finer than that.
  const Time expiry = Now() + std::chrono::hours(24 * 7);
  for (const Case& c : cases) {
    StoreFile f = new_file(st, pool, {.tenant = a});
    // Clearing expires_at means that a value found later can only come from the touch. A null
    // interval makes last_download_at null too, which is the never-downloaded case.
    sql(pool, "UPDATE store_files SET last_download_at = now() - $2::interval, expires_at = NULL WHERE asset_id = $1",
        f.asset_id, c.last_ago);
    must(Q(st).TouchStoreFileDownload(bg(), {.asset_id = f.asset_id, .expires_at = expiry}));
    StoreFile g = must(Q(st).GetStoreFile(bg(), f.asset_id));
    EXPECT_EQ(g.expires_at.has_value(), c.renewed) << c.name;
    if (c.renewed) {
      EXPECT_EQ(*g.expires_at, expiry) << c.name;
    }
  }
  // A plan without expiry clears it on renewal.
  StoreFile f = new_file(st, pool, {.tenant = a});
  // Sets an expiry first, so that the second touch has something to clear.
  must(Q(st).TouchStoreFileDownload(bg(), {.asset_id = f.asset_id, .expires_at = expiry}));
  // Moves the last download out of the one-day window; inside it the next touch would leave the
  // old expiry in place.
  sql(pool, "UPDATE store_files SET last_download_at = now() - interval '2 days' WHERE asset_id = $1", f.asset_id);
  must(Q(st).TouchStoreFileDownload(bg(), {.asset_id = f.asset_id, .expires_at = std::nullopt}));
  EXPECT_FALSE(must(Q(st).GetStoreFile(bg(), f.asset_id)).expires_at.has_value());
}

TEST(StoreFiles, ExpiredListings) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sf-exp-a"), b = NewTenant(pool, "sf-exp-b");
  // The interval is added to now(), so a negative one gives a file that has already expired, and
  // nullopt gives a null expiry, which never comes due.
  auto file_expiring = [&](Uuid tenant, const char* name, std::optional<std::string> in) {
    StoreFile f = new_file(st, pool, {.tenant = tenant, .name = name});
    sql(pool, "UPDATE store_files SET expires_at = now() + $2::interval WHERE asset_id = $1", f.asset_id, in);
    return f.asset_id;
  };
  Uuid old_a = file_expiring(a, "old", "-3 days");
  Uuid recent_a = file_expiring(a, "recent", "-1 hour");
  file_expiring(a, "future", "1 day");
  file_expiring(a, "never", std::nullopt);
  Uuid gone_b = file_expiring(b, "b-old", "-2 days");

  std::vector<Uuid> expired;
  for (auto& r : must(Q(st).ListExpiredStoreFiles(bg()))) expired.push_back(r.asset_id);
  for (Uuid id : {old_a, recent_a, gone_b}) EXPECT_NE(std::find(expired.begin(), expired.end(), id), expired.end());
  // Two files of a and one of b; the future and the null expiry stay out. The exact size also
  // requires that the database holds no other expired files.
  EXPECT_EQ(expired.size(), 3u);

  InTenant(st, a, [&](store::Queries& q) {
    // a has two expired files, so a page of one at offset 0 and a page of up to five at offset 1
    // hold one row each, and b's file is in neither.
    auto page = must(q.ListExpiredStoreFilesForTenant(bg(), {.tenant_id = a, .limit = 1, .offset = 0}));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, recent_a);  // latest expiry first
    EXPECT_EQ(page[0].name, "recent");
    EXPECT_EQ(page[0].size_bytes, 10);
    page = must(q.ListExpiredStoreFilesForTenant(bg(), {.tenant_id = a, .limit = 5, .offset = 1}));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, old_a);
  });
}

TEST(StoreFiles, CategoryAndFolderCounts) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sf-cat"), other = NewTenant(pool, "sf-cat-other");
  // Declared outside the lambda because the files that refer to these folders are created through
  // the pool, after the tenant transaction has ended.
  Uuid folder1, folder2;
  InTenant(st, a, [&](store::Queries& q) {
    folder1 = scalar<Uuid>(q.db(), "INSERT INTO asset_folders (tenant_id, name) VALUES ($1, 'f1') RETURNING id", a);
    folder2 = scalar<Uuid>(q.db(), "INSERT INTO asset_folders (tenant_id, name) VALUES ($1, 'f2') RETURNING id", a);
  });
  struct Case {
    const char* type;
    std::optional<int64_t> size;
    bool enabled;
    std::optional<Uuid> folder;
  };
  // The known sizes are distinct powers of two, so a wrong total tells which files were added or
  // left out.
  const Case files[] = {
      {"image/png", 1, true, folder1},
      {"IMAGE/PNG", 2, true, std::nullopt},
      {"video/mp4", 4, true, folder1},
      {"audio/mpeg", 8, false, folder2},
      {"application/pdf", std::nullopt, true, std::nullopt},
      {"text/plain", 16, true, std::nullopt},
  };
  for (const Case& c : files)
    new_file(st, pool, {.tenant = a, .content_type = c.type, .size = c.size, .folder = c.folder, .enabled = c.enabled});
  // A rendition shared as a file counts nowhere; other tenants count for themselves.
  Uuid video = NewAsset(pool, {.tenant = a, .size = 500});
  new_file(st, pool, {.tenant = a, .content_type = "video/mp4", .size = 100, .parent = video, .folder = folder1});
  new_file(st, pool, {.tenant = other, .content_type = "image/png", .size = 1000});

  // Content types are matched by case: "IMAGE/PNG" lands in documents with the PDF and the text
  // file, 2 + 0 + 16 = 18 bytes. The PDF's unknown size adds nothing, but the file is counted. The
  // disabled audio file counts as well.
  std::map<std::string, std::pair<int64_t, int64_t>> want = {
      {"images", {1, 1}}, {"documents", {3, 18}}, {"video", {1, 4}}, {"audio", {1, 8}}};
  // folder1 holds the PNG and the video; the file with a parent was put there too and would make
  // it 3.
  std::map<Uuid, int64_t> want_folders = {{folder1, 2}, {folder2, 1}};
  InTenant(st, a, [&](store::Queries& q) {
    std::map<std::string, std::pair<int64_t, int64_t>> got;
    for (auto& r : must(q.StoreCategoryStats(bg(), a))) got[r.category] = {r.file_count, r.total_bytes};
    EXPECT_EQ(got, want);
    std::map<Uuid, int64_t> folders;
    for (auto& r : must(q.StoreFolderCounts(bg(), a))) folders[r.folder_id] = r.file_count;
    EXPECT_EQ(folders, want_folders);
  });
}

// Events with explicit times; the analytics of one tenant.
struct Event {
  Uuid asset{};
  // country and device have no usable default: left out they are null pointers, from which
  // insert_events cannot build a std::string.
  const char* country;
  const char* device;
  int64_t bytes{};
  // Interval text subtracted from now(); an hour keeps an event inside a window of one day or
  // more.
  const char* ago = "1 hour";
};

// Uses raw SQL because the store's insert takes no time. It runs on q's own connection, so the
// tenant set for the transaction applies to these rows.
void insert_events(store::Queries& q, Uuid tenant, const std::vector<Event>& events) {
  for (const Event& e : events)
    sql(q.db(),
        "INSERT INTO store_download_events (tenant_id, asset_id, country, device, bytes, created_at)"
        " VALUES ($1, $2, $3, $4, $5, now() - $6::interval)",
        tenant, e.asset, std::string(e.country), std::string(e.device), e.bytes, std::string(e.ago));
}

TEST(StoreAnalytics, WindowsUnknownBucketsAndDeletedFiles) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sa-a");
  StoreFile f1 = new_file(st, pool, {.tenant = a, .name = "one"});
  StoreFile f2 = new_file(st, pool, {.tenant = a, .name = "two"});
  Uuid gone = Uuid::New();  // a file deleted since: its events stay
  InTenant(st, a, [&](store::Queries& q) {
    must(q.InsertStoreDownloadEvent(bg(), {a, f1.asset_id, "DE", "desktop", 100}));
    insert_events(q, a,
                  {{f1.asset_id, "", "", 10},
                   {f1.asset_id, "", "unknown", 20},
                   {f1.asset_id, "FR", "mobile", 40, "40 days"},  // outside a 30-day window
                   {f2.asset_id, "DE", "mobile", 1000},
                   {gone, "US", "tv", 5}});
  });
  InTenant(st, a, [&](store::Queries& q) {
    // 100 + 10 + 20 = 130 bytes from three events. The 60-day window below also takes in the
    // 40-day-old event, 130 + 40 = 170.
    auto one = must(q.StoreAssetAnalytics(bg(), {a, f1.asset_id, 30}));
    EXPECT_EQ(one.downloads, 3);
    EXPECT_EQ(one.total_bytes, 130);
    EXPECT_EQ(must(q.StoreAssetAnalytics(bg(), {a, f1.asset_id, 60})).total_bytes, 170);
    // An asset without events still yields one row of zeros, not a no-rows error, although a plain
    // SQL sum over nothing is null.
    auto none = must(q.StoreAssetAnalytics(bg(), {a, Uuid::New(), 30}));
    EXPECT_EQ(none.downloads, 0);
    EXPECT_EQ(none.total_bytes, 0);

    // The two events with an empty country form one "unknown" row with 2 downloads, ahead of DE
    // with 1. FR is too old to appear.
    auto countries = must(q.StoreAssetByCountry(bg(), {a, f1.asset_id, 30}));
    ASSERT_EQ(countries.size(), 2u);
    EXPECT_EQ(countries[0].country, "unknown");  // most downloads first
    EXPECT_EQ(countries[0].downloads, 2);
    EXPECT_EQ(countries[1].country, "DE");
    auto devices = must(q.StoreAssetByDevice(bg(), {a, f1.asset_id, 30}));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device, "unknown");  // '' and "unknown" are one row
    EXPECT_EQ(devices[0].downloads, 2);
    EXPECT_EQ(devices[0].bytes, 30);

    // Three downloads of f1, one of f2 and one of the deleted file: 130 + 1000 + 5 = 1135 bytes
    // over three files. The totals come from the events, so a deleted file still counts.
    auto total = must(q.StoreTenantAnalytics(bg(), {a, 30}));
    EXPECT_EQ(total.downloads, 5);
    EXPECT_EQ(total.total_bytes, 1135);
    EXPECT_EQ(total.files_downloaded, 3);
    // The parts add up to the total only because there are three countries here; the list stops at
    // ten.
    int64_t by_country = 0;
    for (auto& r : must(q.StoreTenantByCountry(bg(), {a, 30}))) by_country += r.downloads;
    EXPECT_EQ(by_country, 5);
    // Summed rather than counted by row, since an event from an hour ago may fall on the day
    // before the one inserted just now.
    int64_t by_day = 0;
    for (auto& r : must(q.StoreTenantDaily(bg(), {a, 30}))) by_day += r.downloads;
    EXPECT_EQ(by_day, 5);

    auto top = must(q.StoreTenantTopFiles(bg(), {a, 30}));
    ASSERT_EQ(top.size(), 2u);  // the deleted file's events are left out here
    // Ranked by downloads, not bytes: f1 leads with 3 downloads and 130 bytes over f2 with 1
    // download and 1000 bytes.
    EXPECT_EQ(top[0].asset_id, f1.asset_id);
    EXPECT_EQ(top[0].title, "one");
    EXPECT_EQ(top[0].downloads, 3);
    EXPECT_EQ(top[1].asset_id, f2.asset_id);
    EXPECT_EQ(top[1].bytes, 1000);

    // A window of zero days excludes even the newest event. The totals are then a row of zeros,
    // while the breakdown is an empty list.
    auto empty = must(q.StoreTenantAnalytics(bg(), {a, 0}));
    EXPECT_EQ(empty.downloads, 0);
    EXPECT_TRUE(must(q.StoreTenantByDevice(bg(), {a, 0})).empty());
  });
}

TEST(StoreAnalytics, CountryListIsCutAtTen) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "sa-ten");
  StoreFile f = new_file(st, *t->Pool(), {.tenant = a});
  InTenant(st, a, [&](store::Queries& q) {
    std::vector<Event> events;
    static const char* codes[] = {"AA", "BB", "CC", "DD", "EE", "FF", "GG", "HH", "II", "JJ", "KK"};
    // The loops give code i exactly i + 1 events, from 1 for "AA" to 11 for "KK". With no ties the
    // order is fixed, and "AA" has to be the one dropped.
    for (int i = 0; i < 11; ++i)
      for (int n = 0; n <= i; ++n) events.push_back({f.asset_id, codes[i], "desktop", 1});
    insert_events(q, a, events);
    auto rows = must(q.StoreAssetByCountry(bg(), {a, f.asset_id, 30}));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front().country, "KK");
    EXPECT_EQ(rows.back().country, "BB");  // "AA", the smallest, is cut off
    EXPECT_EQ(must(q.StoreTenantByCountry(bg(), {a, 30})).size(), 10u);
  });
}

TEST(StoreAnalytics, DaysFollowTheSessionTimeZone) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "sa-tz");
  StoreFile f = new_file(st, *t->Pool(), {.tenant = a});
  // 23:30 and 00:30 UTC around a midnight three days ago: two UTC days, one Tokyo day (UTC+9).
  InTenant(st, a, [&](store::Queries& q) {
    // m is midnight UTC whatever the session's zone: now() is taken to UTC wall time, cut to the
    // day, moved back and turned into an instant again. Three days back keeps both events well
    // inside the 30-day window.
    sql(q.db(),
        "INSERT INTO store_download_events (tenant_id, asset_id, country, device, bytes, created_at)"
        " SELECT $1::uuid, $2::uuid, 'DE', 'desktop', 1, m + d"
        " FROM (SELECT (date_trunc('day', now() AT TIME ZONE 'UTC') - interval '3 days') AT TIME ZONE 'UTC' AS m) x,"
        " unnest(ARRAY[interval '-30 minutes', interval '30 minutes']) d",
        a, f.asset_id);
  });
  struct Case {
    const char* zone;
    size_t days;
  };
  // In Tokyo the events fall at 08:30 and 09:30 on one day. New York is four or five hours behind
  // UTC, so both fall on the evening before.
  for (const Case& c : {Case{"UTC", 2}, Case{"Asia/Tokyo", 1}, Case{"America/New_York", 1}}) {
    InTenant(st, a, [&](store::Queries& q) {
      // The last argument limits the zone to this transaction, so it does not stay on the pooled
      // connection, and each case needs a transaction of its own.
      sql(q.db(), "SELECT set_config('TimeZone', $1, true)", std::string(c.zone));
      auto per_file = must(q.StoreAssetDaily(bg(), {a, f.asset_id, 30}));
      auto per_tenant = must(q.StoreTenantDaily(bg(), {a, 30}));
      EXPECT_EQ(per_file.size(), c.days) << c.zone;
      EXPECT_EQ(per_tenant.size(), c.days) << c.zone;
      for (size_t i = 1; i < per_file.size(); ++i) EXPECT_LT(per_file[i - 1].day, per_file[i].day);
    });
  }
}

TEST(StoreAnalytics, EventsStayInsideTheirTenantsTransaction) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sa-rls-a"), b = NewTenant(pool, "sa-rls-b");
  StoreFile f = new_file(st, pool, {.tenant = a});
  InTenant(st, a, [&](store::Queries& q) { must(q.InsertStoreDownloadEvent(bg(), {a, f.asset_id, "DE", "tv", 7})); });

  // Inside b's transaction an event for a is refused, and a's events are invisible.
  EXPECT_EQ(TenantError(st, b,
                        [&](store::Queries& q) {
                          return q.InsertStoreDownloadEvent(bg(), {a, f.asset_id, "DE", "tv", 7});
                        })
                .sqlstate(),
            "42501");
  // The query asks for a's id, so its tenant filter would match; the zero must come from b's
  // transaction not seeing the row.
  InTenant(st, b, [&](store::Queries& q) { EXPECT_EQ(must(q.StoreTenantAnalytics(bg(), {a, 30})).downloads, 0); });

  // Without a tenant (setting absent, or empty as on a pooled connection
  // that carried a tenant before) nothing is inserted and nothing is read,
  // and neither case is an error.
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Each round needs a new transaction because the refused insert aborts it. For the same reason
    // both reads come before the insert.
    PlatformTx p(st, pool);
    if (setting) sql(p.tx, "SELECT set_config('app.current_tenant', $1, true)", *setting);
    EXPECT_EQ(must(p.q.StoreTenantAnalytics(bg(), {a, 30})).downloads, 0);
    EXPECT_TRUE(must(p.q.StoreTenantDaily(bg(), {a, 30})).empty());
    EXPECT_EQ(failure(p.q.InsertStoreDownloadEvent(bg(), {a, f.asset_id, "DE", "tv", 7})).sqlstate(), "42501");
  }
  // The one event is still there, so the zeros above came from visibility, and the refused inserts
  // left nothing behind.
  InTenant(st, a, [&](store::Queries& q) { EXPECT_EQ(must(q.StoreTenantAnalytics(bg(), {a, 30})).downloads, 1); });
}

}  // namespace
}  // namespace vostrel::store_store_files_test
