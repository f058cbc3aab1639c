// Amounts are in the minor unit of their currency, except for the
// zero-decimal currencies, whose amounts are whole units.
const ZERO_DECIMAL = new Set(["BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA", "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF", "PKR"]);

export const isZeroDecimal = (currency: string | undefined | null) => ZERO_DECIMAL.has((currency ?? "").toUpperCase());

// 1234 in usd is "12.34 USD"; 850 in pkr is "850 PKR".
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
