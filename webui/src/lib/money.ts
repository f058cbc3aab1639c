// Amounts are in the card gateway's minor unit of their currency: whole units
// for its zero-decimal currencies (the server's list, billing::ZeroDecimalCurrencies),
// hundredths for every other. PKR has two decimals there: 850.00 PKR is 85000.
const ZERO_DECIMAL = new Set(["BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA", "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF"]);

export const isZeroDecimal = (currency: string | undefined | null) => ZERO_DECIMAL.has((currency ?? "").toUpperCase());

// 1234 in usd is "12.34 USD"; 850 in jpy is "850 JPY"; 85000 in pkr is "850.00 PKR".
export function formatMoney(amount: number, currency: string | undefined | null): string {
  const code = (currency ?? "").toUpperCase();
  if (isZeroDecimal(code)) return `${Math.round(amount)} ${code}`;
  return `${(amount / 100).toFixed(2)} ${code}`;
}

// The amount in major units in the browser's currency format ("USD" when the code is empty).
export function formatCurrency(amount: number, currency: string | undefined | null): string {
  const code = (currency ?? "").toUpperCase() || "USD";
  const major = isZeroDecimal(code) ? amount : amount / 100;
  try {
    return new Intl.NumberFormat(undefined, { style: "currency", currency: code }).format(major);
  } catch {
    return `${major} ${code}`;
  }
}
