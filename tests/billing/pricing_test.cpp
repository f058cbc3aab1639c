// The price table and the gateway registry.
#include "billing/pricing.h"

#include <gtest/gtest.h>

#include "billing/gateway.h"
#include "http/header.h"

namespace vostrel::billing {
namespace {

TEST(Pricing, ResolveAndCurrencies) {
  // Seeds hold one amount per plan in US cents; they are the fallback when the table has no USD
  // price.
  SeedPrices seeds{{"pro", 1900}};
  struct Case {
    const char* table;
    const char* currency;
    // An empty want means the plan has no price in that currency.
    std::optional<int64_t> want;
  } cases[] = {
      {"", "USD", 1900},
      {"", "EUR", std::nullopt},
      {"", "usd", std::nullopt},  // codes are taken as sent
      {R"({"pro":{"USD":2100,"EUR":1800}})", "USD", 2100},
      {R"({"pro":{"USD":2100,"EUR":1800}})", "EUR", 1800},
      {R"({"pro":{"EUR":0}})", "EUR", std::nullopt},
      {"{not json", "USD", 1900},  // unreadable counts as empty
      {R"({"gone":{"EUR":500}})", "EUR", std::nullopt},
  };
  // The lookup is for "pro" throughout, so the row that prices only "gone" finds nothing. A EUR
  // amount of 0 also counts as no price.
  for (const auto& c : cases)
    EXPECT_EQ(Resolve(c.table, seeds, "pro", c.currency), c.want) << c.table << " " << c.currency;
  // A table price resolves without a seed; only the USD fallback needs one.
  EXPECT_EQ(Resolve(R"({"gone":{"EUR":500}})", seeds, "gone", "EUR"), 500);

  EXPECT_EQ(AvailableCurrencies("", seeds, "pro"), std::vector<std::string>{"USD"});
  // USD is in both the table and the seeds, and the merged list must name it once.
  auto both = AvailableCurrencies(R"({"pro":{"USD":2100,"EUR":1800}})", seeds, "pro");
  EXPECT_EQ(std::count(both.begin(), both.end(), "USD"), 1);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(AvailableCurrencies(R"({"pro":{"EUR":0}})", seeds, "pro"), std::vector<std::string>{"USD"});
  EXPECT_TRUE(PricedCurrencies("", seeds, "unknown").empty());
  // The table gives EUR 1800 and says nothing of USD, so the seed adds USD 1900 as the second
  // entry.
  auto priced = PricedCurrencies(R"({"pro":{"EUR":1800}})", seeds, "pro");
  ASSERT_EQ(priced.size(), 2u);
  EXPECT_EQ(priced.back().currency, "USD");  // the catalogue's USD comes last
  EXPECT_EQ(priced.back().amount_cents, 1900);
}

TEST(Pricing, Validate) {
  SeedPrices seeds{{"pro", 1900}};
  EXPECT_TRUE(Validate("", seeds));
  EXPECT_TRUE(Validate(R"({"pro":{"EUR":900,"USD":1}})", seeds));
  // A JSON null passes like an empty table: no overrides.
  EXPECT_TRUE(Validate("null", seeds));
  // Only plans present in the seeds may be priced, and "free" is not among them.
  EXPECT_EQ(Validate(R"({"free":{"EUR":1}})", seeds).error().message(), R"(pricing: "free" is not a purchasable plan)");
  // Three letters are not enough; the code must also be in capitals.
  EXPECT_EQ(Validate(R"({"pro":{"Eur":1}})", seeds).error().message(),
            R"(pricing: "Eur" is not a 3-letter currency code)");
  EXPECT_EQ(Validate(R"({"pro":{"EUR":-5}})", seeds).error().message(), "pricing: amount for pro/EUR must be > 0");
  // Only the start is compared, since the rest is the JSON parser's own wording; rfind from
  // position 0 matches nowhere but at the start.
  EXPECT_EQ(Validate("{", seeds).error().message().rfind("pricing: invalid JSON: ", 0), 0u);
}

TEST(Pricing, ZeroDecimalFollowsTheGateway) {
  EXPECT_TRUE(IsZeroDecimal("JPY"));
  // Letter case is ignored here, unlike in Resolve, where "usd" finds no price.
  EXPECT_TRUE(IsZeroDecimal("jpy"));
  EXPECT_FALSE(IsZeroDecimal("PKR"));  // two decimals at the card gateway
  EXPECT_FALSE(IsZeroDecimal("USD"));
}

// Implements the plain gateway interface and nothing more, which is why AsRecurring gives null for
// it below.
class FakeGateway : public PaymentGateway {
 public:
  explicit FakeGateway(std::string n) : name_(std::move(n)) {}
  std::string Name() const override { return name_; }
  Result<Redirect> CreateCheckout(const Context&, const Checkout&) const override { return Redirect{}; }
  Result<Event> VerifyWebhook(const http::Header&, std::string_view) const override { return Event{}; }

 private:
  std::string name_;
};

TEST(Registry, ActiveAndViews) {
  std::vector<std::unique_ptr<PaymentGateway>> gs;
  gs.push_back(std::make_unique<FakeGateway>("stripe"));
  gs.push_back(std::make_unique<FakeGateway>("other"));
  // The registry takes over ownership, so gs must not be used after this.
  Registry r(std::move(gs));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"stripe", "other"}));
  EXPECT_NE(r.Get("stripe"), nullptr);
  EXPECT_EQ(r.Get("nope"), nullptr);
  EXPECT_EQ(AsRecurring(r.Get("stripe")), nullptr);

  EXPECT_TRUE(r.ActiveFromJSON("").empty());
  // Views list registered gateways even without stored settings: configured, but not enabled.
  auto views = r.ViewsFromJSON("");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].configured);
  EXPECT_FALSE(views[0].enabled);

  // Unregistered names drop out; equal orders keep the stored order.
  auto active = r.ActiveFromJSON(R"([{"name":"ghost","enabled":true,"order":0},
    {"name":"other","enabled":true,"order":5},{"name":"stripe","enabled":true,"order":5},
    {"name":"stripe","enabled":false,"order":1}])");
  // "ghost" is not registered and drops out. The disabled duplicate of "stripe" does not cancel
  // its enabled entry here, whereas the views below let the later duplicate win.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].name, "other");
  EXPECT_EQ(active[1].name, "stripe");
  auto v2 =
      r.ViewsFromJSON(R"([{"name":"stripe","enabled":true,"order":3},{"name":"stripe","enabled":false,"order":4}])");
  EXPECT_FALSE(v2[0].enabled);  // the later duplicate wins
  EXPECT_EQ(v2[0].order, 4);
}

}  // namespace
}  // namespace vostrel::billing
