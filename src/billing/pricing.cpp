/*
 * Works out what a plan costs in a currency from the operator's price table and the catalogue's
 * seed prices. The public lookups decode the raw text on each call and hand the table to ResolveIn
 * and AvailableIn, so listing and pricing follow the same rules. Validate is the strict
 * counterpart: it reports the first problem instead of falling back.
 */
#include "billing/pricing.h"

#include <algorithm>

#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::billing {

std::optional<PriceTable> ParsePriceTable(std::string_view raw) {
  PriceTable t;
  if (raw.empty()) return t;
  if (!wire::Unmarshal(raw, t)) return std::nullopt;
  return t;
}

namespace {
PriceTable TableOrEmpty(std::string_view raw) { return ParsePriceTable(raw).value_or(PriceTable{}); }

// Answers 0 for an unknown plan, which callers treat like a seed that is not positive: no price.
int64_t SeedOf(const SeedPrices& seeds, std::string_view plan) {
  auto it = seeds.find(std::string(plan));
  return it == seeds.end() ? 0 : it->second;
}

bool IsCurrencyCode(std::string_view c) {
  return c.size() == 3 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}
}  // namespace

// A table amount that is not positive counts as absent. With {"pro": {"EUR": 900, "USD": 0}} and a
// seed of 1000 for pro, EUR gives 900, USD falls through to 1000 and GBP gives nothing.
static std::optional<int64_t> ResolveIn(const PriceTable& t, const SeedPrices& seeds, std::string_view plan,
                                        std::string_view currency) {
  if (auto p = t.find(std::string(plan)); p != t.end()) {
    if (auto c = p->second.find(std::string(currency)); c != p->second.end() && c->second > 0) return c->second;
  }
  if (currency == "USD") {
    if (int64_t seed = SeedOf(seeds, plan); seed > 0) return seed;
  }
  return std::nullopt;
}

std::optional<int64_t> Resolve(std::string_view raw, const SeedPrices& seeds, std::string_view plan,
                               std::string_view currency) {
  return ResolveIn(TableOrEmpty(raw), seeds, plan, currency);
}

static std::vector<std::string> AvailableIn(const PriceTable& t, const SeedPrices& seeds, std::string_view plan) {
  std::vector<std::string> out;
  if (auto p = t.find(std::string(plan)); p != t.end()) {
    for (const auto& [code, amount] : p->second)
      if (amount > 0) out.push_back(code);
  }
  // USD may already be listed from the table, hence the search; it must not appear twice. The
  // table's codes come first, in the map's sorted order.
  if (SeedOf(seeds, plan) > 0 && std::find(out.begin(), out.end(), "USD") == out.end()) out.push_back("USD");
  return out;
}

std::vector<std::string> AvailableCurrencies(std::string_view raw, const SeedPrices& seeds, std::string_view plan) {
  return AvailableIn(TableOrEmpty(raw), seeds, plan);
}

std::vector<PricedCurrency> PricedCurrencies(std::string_view raw, const SeedPrices& seeds, std::string_view plan) {
  // Decoded once here and used for both the list and each amount.
  PriceTable t = TableOrEmpty(raw);
  std::vector<PricedCurrency> out;
  for (const auto& code : AvailableIn(t, seeds, plan)) {
    if (auto amount = ResolveIn(t, seeds, plan, code)) out.push_back({code, *amount});
  }
  return out;
}

Status Validate(std::string_view raw, const SeedPrices& seeds) {
  if (raw.empty()) return Ok();
  PriceTable t;
  if (auto s = wire::Unmarshal(raw, t); !s) return Fail("pricing: invalid JSON: " + s.error().message());
  for (const auto& [plan, prices] : t) {
    // A plan counts as purchasable when its seed is above 0, so the table can reprice a plan but
    // not put an unpriced one on sale.
    if (SeedOf(seeds, plan) <= 0) return Fail("pricing: " + wire::Quote(plan) + " is not a purchasable plan");
    for (const auto& [code, amount] : prices) {
      if (!IsCurrencyCode(code)) return Fail("pricing: " + wire::Quote(code) + " is not a 3-letter currency code");
      if (amount <= 0) return Fail("pricing: amount for " + plan + "/" + code + " must be > 0");
    }
  }
  return Ok();
}

const std::vector<std::string>& ZeroDecimalCurrencies() {
  // The card gateway's list. PKR is not among them: it has two decimals there,
  // so 850.00 PKR is the amount 85000.
  static const std::vector<std::string> kList = {"BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA",
                                                 "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF"};
  return kList;
}

bool IsZeroDecimal(std::string_view currency) {
  // Upper-cases a copy, ASCII letters only and independent of the locale: "jpy" becomes "JPY" and
  // is found.
  std::string up(currency);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  const auto& l = ZeroDecimalCurrencies();
  return std::find(l.begin(), l.end(), up) != l.end();
}

}  // namespace vostrel::billing
