import { describe, expect, it } from "vitest";
import { formatMoney, formatCurrency, isZeroDecimal } from "../../src/lib/money";
import { barHeight, billingBytes, billingSeconds, meterShare, patreonOutcome, planStart, usDate } from "../../src/features/billing/format";

describe("money", () => {
  it.each([
    [85000, "pkr", "850.00 PKR"],
    [850, "jpy", "850 JPY"],
    [9900, "usd", "99.00 USD"],
    [1234.6, "JPY", "1235 JPY"],
    [1234, "USD", "12.34 USD"],
    [5, "", "0.05 "],
  ])("%s %s is %s", (n, c, want) => expect(formatMoney(n, c)).toBe(want));
  it("lists zero-decimal invoices in whole units, the others in hundredths", () => {
    expect(isZeroDecimal("jpy")).toBe(true);
    expect(isZeroDecimal("pkr")).toBe(false);
    expect(formatCurrency(850, "JPY")).toContain("850");
    expect(formatCurrency(85000, "PKR")).toContain("850");
    expect(formatCurrency(85000, "PKR")).not.toContain("85,000");
    expect(formatCurrency(9900, "usd")).toContain("99");
  });
});

describe("billing figures", () => {
  it.each([
    [0, "0 B"],
    [-1, "0 B"],
    [1023, "1023 B"],
    [1.5 * 1024 ** 3, "1.5 GiB"],
  ])("bytes %s", (n, want) => expect(billingBytes(n)).toBe(want));
  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [61, "1m 1s"],
    [3725, "1h 2m"],
  ])("seconds %s", (n, want) => expect(billingSeconds(n)).toBe(want));
  it("colours meters by share and caps at 100", () => {
    expect(meterShare(5, 0)).toBeNull();
    expect(meterShare(74, 100)).toEqual({ pct: 74, tone: "accent" });
    expect(meterShare(75, 100)).toEqual({ pct: 75, tone: "warn" });
    expect(meterShare(90, 100)).toEqual({ pct: 90, tone: "fail" });
    expect(meterShare(300, 100)).toEqual({ pct: 100, tone: "fail" });
  });
  it("draws bars at least 4 % high", () => {
    expect(barHeight(0, 0)).toBe(4);
    expect(barHeight(50, 100)).toBe(50);
  });
  it("dates subscriptions in US English", () => {
    expect(usDate("2026-01-05T12:00:00Z")).toBe("Jan 5, 2026");
  });
  it("starts the plan at the subscription, else the first paid invoice", () => {
    expect(planStart({ created_at: "s" }, [{ status: "paid", paid_at: "p" }])).toBe("s");
    expect(planStart(undefined, [{ status: "open", created_at: "x" }, { status: "paid", created_at: "c" }])).toBe("c");
    expect(planStart(undefined, [{ status: "paid", paid_at: "p", created_at: "c" }])).toBe("p");
    expect(planStart(undefined, [])).toBeUndefined();
  });
  it("names Patreon outcomes", () => {
    expect(patreonOutcome("linked")).toEqual({ kind: "ok", message: "Patreon connected" });
    expect(patreonOutcome("denied").message).toBe("Patreon authorization was declined.");
    expect(patreonOutcome("weird").message).toBe("Patreon link failed (weird)");
  });
});
