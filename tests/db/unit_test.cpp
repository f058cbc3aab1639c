// The data layer's pure parts: URLs, query files, value texts, the cipher.
#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/pool.h"
#include "redis/redis.h"
#include "store/codec.h"
#include "store/query.h"
#include "store/secret.h"

namespace vostrel {
namespace {

TEST(RunnerURL, RewritesOnlyPostgresURLsWithSomethingBehindThePrefix) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable", "pqmigrate://u:p@h:5432/db?sslmode=disable"},
      {"postgresql://h/db", "pqmigrate://h/db"},
      {"postgres://x", "pqmigrate://x"},
      {"postgres://", "postgres://"},
      {"postgresql://", "postgresql://"},
      {"mysql://h/db", "mysql://h/db"},
      {"host=h dbname=db", "host=h dbname=db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db::RunnerURL(c.in), c.want) << c.in;
}

TEST(PoolURL, TakesItsOwnParameterAndValidatesTheRest) {
  auto a = db::ParsePoolURL("postgres://u@h/db?sslmode=disable&pool_max_conns=7&application_name=x");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->max_conns, 7);
  EXPECT_EQ(a->conninfo, "postgres://u@h/db?sslmode=disable&application_name=x");
  auto b = db::ParsePoolURL("host=h pool_max_conns=3 dbname=d");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->max_conns, 3);
  EXPECT_EQ(b->conninfo, "host=h dbname=d");
  auto c = db::ParsePoolURL("postgres://h/db?pool_max_conns=0");
  EXPECT_FALSE(c);
  auto d = db::ParsePoolURL("postgres://h/db?bogus=1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid URI query parameter: \"bogus\"");
  auto e = db::ParsePoolURL("postgres://h/db");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->max_conns, std::nullopt);
  EXPECT_EQ(e->connect_timeout, std::nullopt);
  auto f = db::ParsePoolURL("postgres://h/db?connect_timeout=3");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->connect_timeout, std::chrono::seconds(3));
}

TEST(QueryFiles, HeadersNameAndKindEachQuery) {
  auto qs = store::ParseQueries(
      "-- leading comment\n-- name: GetEvent :one\nSELECT 1;\n\n-- name: ListEvents :many\nSELECT 2\nFROM x;\n"
      "-- name: Touch :exec\nUPDATE x SET a = 1;\n-- name: Purge :execrows\nDELETE FROM x;\n",
      "events.sql");
  ASSERT_TRUE(qs) << qs.error().message();
  ASSERT_EQ(qs->size(), 4u);
  EXPECT_EQ((*qs)[0].name, "GetEvent");
  EXPECT_EQ((*qs)[0].kind, store::Kind::kOne);
  EXPECT_EQ((*qs)[0].sql, "-- name: GetEvent :one\nSELECT 1;");
  EXPECT_EQ((*qs)[1].sql, "-- name: ListEvents :many\nSELECT 2\nFROM x;");
  EXPECT_EQ((*qs)[2].kind, store::Kind::kExec);
  EXPECT_EQ((*qs)[3].kind, store::Kind::kExecRows);
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"SELECT 1;", "store: f.sql: no \"-- name:\" header"},
      {"-- name: X :some\nSELECT 1;", "store: f.sql: query X: unknown kind :some"},
      {"-- name: X\nSELECT 1;", "store: f.sql: header without kind: X"},
      {"-- name: X :one\n\n", "store: f.sql: query X has no statement"},
  };
  for (const auto& b : bad) {
    auto r = store::ParseQueries(b.text, "f.sql");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.want);
  }
  EXPECT_TRUE(store::CheckQueries());
}

TEST(Codec, TimestampTexts) {
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s, int us) {
    return Time(sys_days(year(y) / m / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
  };
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-02-29 23:59:59.123456+00", at(2024, 2, 29, 23, 59, 59, 123456)},
      {"2024-03-01 05:29:59.5+05:30", at(2024, 2, 29, 23, 59, 59, 500000)},
      {"2024-02-29 20:29:59-03:30", at(2024, 2, 29, 23, 59, 59, 0)},
      {"1850-01-01 12:19:32+00:19:32", at(1850, 1, 1, 12, 0, 0, 0)},
      {"1970-01-01 00:00:00+00", Time{}},
      {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59, 0)},
      {"0001-01-01 00:00:00+00 BC", at(0, 1, 1, 0, 0, 0, 0)},
      {"12345-06-07 00:00:00+00", at(12345, 6, 7, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    Time t;
    auto s = store::Codec<Time>::Decode(c.text, t);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(t, c.want) << c.text;
  }
  for (const char* bad : {"", "2024-02-30 00:00:00+00", "2024-01-01", "2024-01-01 00:00:00+", "2024-01-01 00:00:00 UTC",
                          "24-01-01 00:00:00+00", "2024-01-01 00:00:00.+00"}) {
    Time t;
    EXPECT_FALSE(store::Codec<Time>::Decode(bad, t)) << bad;
  }
  std::string out;
  store::Codec<Time>::Encode(at(2024, 2, 29, 23, 59, 59, 5), out);
  EXPECT_EQ(out, "2024-02-29 23:59:59.000005+00");
  out.clear();
  store::Codec<Time>::Encode(at(1969, 12, 31, 23, 59, 59, 999999), out);
  EXPECT_EQ(out, "1969-12-31 23:59:59.999999+00");
}

TEST(Codec, ArrayTexts) {
  std::vector<std::optional<std::string>> e;
  struct Case {
    const char* text;
    std::vector<std::optional<std::string>> want;
  } cases[] = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"a,b","c \"d\"","e\\f",NULL,"NULL",""})", {"a,b", "c \"d\"", "e\\f", std::nullopt, "NULL", ""}},
      {"[0:1]={x,y}", {"x", "y"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::detail::SplitArray(c.text, e)) << c.text;
    EXPECT_EQ(e, c.want) << c.text;
  }
  for (const char* bad : {"", "a,b", "{\"a}", "{{1,2},{3,4}}", "{a\"b}x"}) {
    EXPECT_FALSE(store::detail::SplitArray(bad, e)) << bad;
  }
  std::string out;
  store::Codec<std::vector<std::string>>::Encode({"a,b", "q\"", "", "NULL"}, out);
  EXPECT_EQ(out, R"({"a,b","q\"","","NULL"})");
}

TEST(Codec, ScalarTexts) {
  int32_t i32;
  EXPECT_FALSE(store::Codec<int32_t>::Decode("2147483648", i32));
  EXPECT_TRUE(store::Codec<int32_t>::Decode("-2147483648", i32));
  int64_t i64;
  EXPECT_FALSE(store::Codec<int64_t>::Decode("", i64));
  EXPECT_FALSE(store::Codec<int64_t>::Decode("12a", i64));
  bool b;
  EXPECT_TRUE(store::Codec<bool>::Decode("t", b) && b);
  EXPECT_FALSE(store::Codec<bool>::Decode("yes", b));
  std::string out;
  store::Codec<double>::Encode(0.1, out);
  EXPECT_EQ(out, "0.1");
  store::Params p;
  p.Add(std::optional<int>{});
  p.Add(std::optional<std::string>("x"));
  p.Add(store::RawJSON{"{}"});
  p.Add(true);
  ASSERT_EQ(p.values().size(), 4u);
  EXPECT_EQ(p.values()[0], std::nullopt);
  EXPECT_EQ(p.values()[1], "x");
  EXPECT_EQ(p.values()[2], "{}");
  EXPECT_EQ(p.values()[3], "true");
}

TEST(Cipher, RoundTripAndRefusals) {
  constexpr const char* key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto c = store::Cipher::FromKey(key);
  ASSERT_TRUE(c) << c.error().message();
  std::string plain = "JBSWY3DPEHPK3PXP";
  std::string a = (*c)->Seal(plain), b = (*c)->Seal(plain);
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(a.rfind("v1:", 0), 0u);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(*(*c)->Open(a), plain);
  // Any altered character is refused.
  for (size_t i = 3; i < a.size(); i += 7) {
    std::string t = a;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    auto r = (*c)->Open(t);
    EXPECT_FALSE(r) << i;
    if (!r) {
      EXPECT_TRUE(r.error().is(store::kSecretUnreadable));
    }
  }
  EXPECT_FALSE((*c)->Open(a.substr(0, a.size() - 1)));
  EXPECT_FALSE((*c)->Open("plaintext"));
  EXPECT_FALSE((*c)->Open("v2:" + a.substr(3)));
  auto other = store::Cipher::FromKey("HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Open(a));
  // Empty stays empty; without a key nothing else passes.
  EXPECT_EQ(*store::EncryptSecret(c->get(), ""), "");
  EXPECT_EQ(*store::DecryptSecret(nullptr, ""), "");
  EXPECT_TRUE(store::EncryptSecret(nullptr, "x").error().is(store::kNoSecretKey));
  EXPECT_TRUE(store::DecryptSecret(nullptr, a).error().is(store::kNoSecretKey));
  for (const char* bad :
       {"short", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ"}) {
    EXPECT_FALSE(store::Cipher::FromKey(bad)) << bad;
  }
}

TEST(RedisURL, Parses) {
  auto o = redis::ParseURL("redis://user:p%40ss@example.org:6380/5?pool_size=3&dial_timeout=250ms&read_timeout=2s");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->host, "example.org");
  EXPECT_EQ(o->port, 6380);
  EXPECT_EQ(o->username, "user");
  EXPECT_EQ(o->password, "p@ss");
  EXPECT_EQ(o->db, 5);
  EXPECT_EQ(o->pool_size, 3);
  EXPECT_EQ(o->dial_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o->read_timeout, std::chrono::seconds(2));
  auto d = redis::ParseURL("redis://:secret@[::1]");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "::1");
  EXPECT_EQ(d->port, 6379);
  EXPECT_EQ(d->password, "secret");
  EXPECT_EQ(d->db, 0);
  EXPECT_EQ(d->channel_prefix, "");
  EXPECT_EQ(redis::ParseURL("redis://h/3?channel_prefix=test3-41:")->channel_prefix, "test3-41:");
  for (const char* bad :
       {"localhost:6379", "http://h", "redis://h:0", "redis://h:99999", "redis://h/x", "redis://h/1?bogus=1",
        "redis://h?pool_size=-1", "rediss://h", "redis://h?channel_prefix=a%20b"}) {
    EXPECT_FALSE(redis::ParseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace vostrel

#include "wire/json.h"

namespace {
struct RowWithJSON {
  vostrel::Uuid id;
  vostrel::store::RawJSON settings;
  std::optional<std::string> note;
  VOSTREL_FIELDS(id, settings, note)
};
}  // namespace

TEST(RawJSON, RowsEncodeStoredJSONAsIs) {
  RowWithJSON r{*vostrel::Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), {"{\"b\": 1, \"a\": [1, 2]}"}, {}};
  EXPECT_EQ(vostrel::wire::Marshal(r),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","settings":{"b":1,"a":[1,2]},"note":null})");
  RowWithJSON empty{};
  EXPECT_NE(vostrel::wire::Marshal(empty).find("\"settings\":null"), std::string::npos);
}
