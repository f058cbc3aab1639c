#pragma once
// Plan prices per currency: the operator's table ("billing.prices") with the
// catalogue's own price standing in for US dollars. The table is always passed
// as its raw setting text; unreadable text counts as an empty table everywhere
// but in Validate.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace vostrel::billing {

// plan -> currency code -> amount in the currency's minor units.
using PriceTable = std::map<std::string, std::map<std::string, int64_t>>;
// plan -> USD seed price (catalogue price_cents of purchasable plans).
using SeedPrices = std::map<std::string, int64_t>;

struct PricedCurrency {
  std::string currency;
  int64_t amount_cents = 0;
  VOSTREL_FIELDS(currency, amount_cents)
};

// The table, or nothing when the text does not decode; empty text is an empty table.
std::optional<PriceTable> ParsePriceTable(std::string_view raw);

// The table's positive amount for (plan, currency), else the seed price for
// exactly "USD"; keys are case-sensitive.
std::optional<int64_t> Resolve(std::string_view raw, const SeedPrices& seeds, std::string_view plan,
                               std::string_view currency);
// Table currencies with a positive amount, then "USD" last when only the seed prices it.
std::vector<std::string> AvailableCurrencies(std::string_view raw, const SeedPrices& seeds, std::string_view plan);
std::vector<PricedCurrency> PricedCurrencies(std::string_view raw, const SeedPrices& seeds, std::string_view plan);
// Before a table is saved: every plan purchasable, codes ^[A-Z]{3}$, amounts > 0.
Status Validate(std::string_view raw, const SeedPrices& seeds);

// Currencies whose minor unit is the whole unit, as the card gateway counts
// them: an amount of 850 in one of these is 850 units, in any other 8.50.
const std::vector<std::string>& ZeroDecimalCurrencies();
bool IsZeroDecimal(std::string_view currency);  // code compared upper-cased

}  // namespace vostrel::billing
