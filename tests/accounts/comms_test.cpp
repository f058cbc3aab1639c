// The communications log and the recording mail sender.
#include "comms/comms.h"

#include <gtest/gtest.h>

#include "store_a/qa_support.h"

namespace vostrel {
namespace {

using qa::bg;
using qa::must;

// Sends mails through the wrapped sender and writes entries straight to the recorder, then reads
// the log rows back by recipient. Scripted takes the place of the mail server: it keeps the last
// body and fails on request, so a test can compare what was mailed with what was logged. Each test
// builds its recipient from a new UUID and rowsFor filters on it, so rows left by other tests
// don't change the counts. The last test calls Record directly, to set fields such as tenant and
// user that a Send call has no argument for.
class Scripted : public email::Sender {
 public:
  Status Send(std::string_view, std::string_view, std::string_view body) override {
    // Kept before the failure check, so a refused mail still shows up in last_body.
    last_body = std::string(body);
    if (fail) return Fail("smtp: 550 rejected");
    return Ok();
  }
  bool fail = false;
  std::string last_body;
};

struct Row {
  std::string channel, subject, body, purpose, status, error, provider;
  // A row without a tenant or user reads back as an empty optional, not as a zero UUID.
  std::optional<Uuid> tenant, user;
};
// Returns rows in created_at order, so index 0 is the first entry a test wrote. The column numbers
// in the loop follow the SELECT list, so the two must be changed together.
std::vector<Row> rowsFor(const store::Store& st, const std::string& recipient) {
  std::vector<Row> out;
  auto r = qa::sql(st.queries.db(),
                   "SELECT channel, subject, body, purpose, status, error, provider, tenant_id, user_id FROM comms_log "
                   "WHERE recipient = $1 ORDER BY created_at",
                   recipient);
  while (r.Next()) {
    Row x;
    must(store::DecodeColumn(r, 0, x.channel));
    must(store::DecodeColumn(r, 1, x.subject));
    must(store::DecodeColumn(r, 2, x.body));
    must(store::DecodeColumn(r, 3, x.purpose));
    must(store::DecodeColumn(r, 4, x.status));
    must(store::DecodeColumn(r, 5, x.error));
    must(store::DecodeColumn(r, 6, x.provider));
    must(store::DecodeColumn(r, 7, x.tenant));
    must(store::DecodeColumn(r, 8, x.user));
    out.push_back(x);
  }
  return out;
}

TEST(Comms, LoggingSenderRecordsEveryMail) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  comms::Recorder rec(&st);
  auto inner = std::make_shared<Scripted>();
  auto s = comms::WrapEmail(inner, &rec, "smtp.example.com");
  std::string to = "c-" + Uuid::New().String() + "@x.test";
  // 500 bytes more than the log keeps: the mail must have all 2500, the row the first 2000.
  std::string long_body(2500, 'a');
  ASSERT_TRUE(s->Send(to, "Hello", long_body));
  EXPECT_EQ(inner->last_body.size(), 2500u);  // the mail carries all of it
  // The wrapper shares this object, so the next Send through s is the one that fails. It must
  // leave a row too, with the error text in it.
  inner->fail = true;
  auto r = s->Send(to, "Again", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smtp: 550 rejected");  // passed on unchanged
  auto rows = rowsFor(st, to);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].channel, "email");
  EXPECT_EQ(rows[0].subject, "Hello");
  EXPECT_EQ(rows[0].body, std::string(2000, 'a'));
  EXPECT_EQ(rows[0].status, "sent");
  EXPECT_EQ(rows[0].provider, "smtp.example.com");
  EXPECT_EQ(rows[0].purpose, "");
  EXPECT_FALSE(rows[0].tenant.has_value());
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error, "smtp: 550 rejected");
  // Without a recorder the inner sender is used as it is.
  EXPECT_EQ(comms::WrapEmail(inner, nullptr, "x").get(), inner.get());
}

TEST(Comms, LinkTokensAreMasked) {
  // The masked value ends at a line break, '#', a quote or '&', and what follows is kept:
  // "?token=def&z=1" becomes "?token=****&z=1". An empty value gets no stars.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Verify:\nhttps://a.test/verify?token=Ab-9_x\n\nBye", "Verify:\nhttps://a.test/verify?token=****\n\nBye"},
      {"https://a.test/reset-password?next=/app&token=s3cr3t#top",
       "https://a.test/reset-password?next=/app&token=****#top"},
      {"<a href=\"https://a.test/x?token=abc\">x</a> and /y?token=def&z=1",
       "<a href=\"https://a.test/x?token=****\">x</a> and /y?token=****&z=1"},
      // Not a query parameter named token: left as it is.
      {"csrftoken=abc ?xtoken=abc token=abc", "csrftoken=abc ?xtoken=abc token=abc"},
      {"?token=", "?token="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comms::MaskTokens(c.in), c.want) << c.in;

  // The mail carries the token; its log row does not.
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  comms::Recorder rec(&st);
  auto inner = std::make_shared<Scripted>();
  std::string to = "m-" + Uuid::New().String() + "@x.test";
  ASSERT_TRUE(
      comms::WrapEmail(inner, &rec, "smtp")->Send(to, "Reset", "Reset:\nhttps://a.test/reset-password?token=Zz9\n"));
  EXPECT_EQ(inner->last_body, "Reset:\nhttps://a.test/reset-password?token=Zz9\n");
  auto rows = rowsFor(st, to);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "Reset:\nhttps://a.test/reset-password?token=****\n");
}

TEST(Comms, RecordFields) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  comms::Recorder rec(&st);
  Uuid tenant = qa::NewTenant(st.queries, "comms"), user = Uuid::New();
  std::string to = "r-" + Uuid::New().String();
  // Status is left out on purpose here, to see what an empty one is stored as.
  rec.Record(bg(), {.channel = "whatsapp",
                    .recipient = to,
                    .body = "hi",
                    .purpose = "manual",
                    .tenant_id = tenant,
                    .user_id = user,
                    .provider = "gw"});
  rec.Record(bg(), {.channel = "notification", .recipient = to, .body = "zero ids", .status = "failed"});
  // A multi-byte character across the 2000-byte mark is not split (the
  // database refuses broken UTF-8, which would lose the row).
  std::string accents = std::string(1999, 'x') + "\xC3\xA9" + "tail";
  // The two bytes of the accented letter are bytes 2000 and 2001, so a plain cut at 2000 would
  // keep half of it. The cut moves back to 1999 and the whole letter is dropped.
  rec.Record(bg(), {.channel = "email", .recipient = to, .body = accents});
  auto rows = rowsFor(st, to);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "sent");  // empty is stored as sent
  EXPECT_EQ(rows[0].tenant, tenant);
  EXPECT_EQ(rows[0].user, user);
  EXPECT_EQ(rows[0].purpose, "manual");
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_FALSE(rows[1].tenant.has_value());
  EXPECT_FALSE(rows[1].user.has_value());
  EXPECT_EQ(rows[2].body, std::string(1999, 'x'));
  // A body exactly as long as the limit comes back whole; the cut starts one byte later.
  EXPECT_EQ(comms::CutBody(std::string(10, 'a'), 10), std::string(10, 'a'));
  // No store: nothing, no crash.
  comms::Recorder(nullptr).Record(bg(), {.channel = "email", .recipient = to});
  EXPECT_EQ(rowsFor(st, to).size(), 3u);
}

}  // namespace
}  // namespace vostrel
