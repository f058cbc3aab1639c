/*
 * Holds the records from which the operator's JSON answers are written, and two helpers that copy
 * store rows into them. Each record's field list sets its keys and their order on the wire and
 * feeds the generated console types, so renaming or moving a field changes both. A plain optional
 * without a value is written as null, while one inside wire::OmitEmpty drops its key. The tuple
 * closing each section names the records answered directly; row and section types are reached
 * through the fields that hold them.
 */
#pragma once
// Answers of the operator's routes (src/api/platform), one section per group.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// A record filled from a store row with the same field list (names and
// order checked here, types by the assignment).
template <class To, class From>
To FromRow(const From& row) {
  // Without the order check, two fields of one type could swap values unnoticed: CurrencyTotal
  // lists currency, count, cents and CurrencyRevenue lists currency, cents, count, all assignable
  // by position. The check runs at compile time, so a changed row breaks the build and not the
  // answer.
  static_assert(std::ranges::equal(To::FieldNames(), From::FieldNames()), "the answer lists the row's fields");
  To out;
  // Introspect gives a tuple of references, so assigning to this temporary writes through to the
  // members of out. The row is const and is copied, never moved from.
  out.Introspect() = row.Introspect();
  return out;
}
// Converts a whole query result and keeps its order. No rows give an empty vector, which a
// ReportSection can hold as a section that was read but had nothing in it.
template <class To, class From>
std::vector<To> FromRows(const std::vector<From>& rows) {
  std::vector<To> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow<To>(r));
  return out;
}

// The plan catalogue as the operator edits it (GET and POST /v1/platform/plans,
// PUT .../store-limits): the public view with its archived and public flags.
struct PlatformPlan {
  std::string name{};
  std::string label{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  int32_t sort_order = 0;
  bool archived = false;
  // The member name needs the underscore, the key must not have it. VOSTREL_FIELDS takes one list
  // for both, so this record spells out its accessors and names by hand.
  bool public_ = false;  // NOLINT(readability-identifier-naming): "public" on the wire, a keyword
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  std::string kind{};
  // The default template parameter delays the body until something calls it, so including the
  // header does not instantiate the tie for each user. The mutable overload is the one FromRow
  // assigns through.
  template <class Lazy = void>
  auto Introspect() {
    return fields::Tie<Lazy>(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order,
                             archived, public_, over_cap_mode, throttle_bytes_per_sec, store_expiry_days,
                             hotlink_allowed, max_file_size, grab_allowed, kind);
  }
  // Must list the same members in the same order as the mutable overload above; this one serves
  // const records, such as the row side of FromRow.
  template <class Lazy = void>
  auto Introspect() const {
    return fields::Tie<Lazy>(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order,
                             archived, public_, over_cap_mode, throttle_bytes_per_sec, store_expiry_days,
                             hotlink_allowed, max_file_size, grab_allowed, kind);
  }
  // Names pair with the tied members by position: public_ is ninth in both ties and "public" is
  // ninth here. A new field goes into both ties and this list at the same place, and the size 16
  // must grow with it. A name too many fails to compile, but a size set too high leaves empty
  // names at the end.
  static constexpr auto FieldNames() {
    return std::array<std::string_view, 16>{"name",
                                            "label",
                                            "transcode_seconds",
                                            "egress_bytes",
                                            "storage_bytes",
                                            "price_cents",
                                            "sort_order",
                                            "archived",
                                            "public",
                                            "over_cap_mode",
                                            "throttle_bytes_per_sec",
                                            "store_expiry_days",
                                            "hotlink_allowed",
                                            "max_file_size",
                                            "grab_allowed",
                                            "kind"};
  }
};
struct PlatformPlans {
  std::vector<PlatformPlan> plans{};
  VOSTREL_FIELDS(plans)
};
// DELETE /v1/platform/plans/{name} (409) while tenants are on the plan.
struct PlanInUse {
  std::string error{};
  std::string hint{};
  int64_t tenants_on_plan = 0;
  VOSTREL_FIELDS(error, hint, tenants_on_plan)
};
// POST /v1/platform/tenants/bulk-plan: failed is null when none failed.
struct BulkPlanChange {
  int64_t changed = 0;
  // Left without a value, not set to an empty list, when no change failed. The optional is not
  // wrapped in OmitEmpty, so the key stays in the answer either way.
  std::optional<std::vector<std::string>> failed{};
  std::string to_plan{};
  VOSTREL_FIELDS(changed, failed, to_plan)
};
using PlanAnswers = std::tuple<PlatformPlans, PlanInUse, BulkPlanChange>;

// GET /v1/platform/comms: the e-mail and WhatsApp messages the platform sent.
struct Comm {
  Uuid id{};
  std::string channel{};
  std::string recipient{};
  std::string subject{};
  std::string body{};
  std::string purpose{};
  std::string status{};
  std::string error{};
  std::string provider{};
  // May be missing, and is then written as null with the key kept.
  std::optional<Time> created_at{};
  VOSTREL_FIELDS(id, channel, recipient, subject, body, purpose, status, error, provider, created_at)
};
struct Comms {
  std::vector<Comm> comms{};
  VOSTREL_FIELDS(comms)
};
using CommsAnswers = std::tuple<Comms>;

// The operator's dashboard and reports (GET /v1/platform/dashboard/overview
// and /v1/platform/reports/*), in the order they were written. A section
// whose query failed is left out; the answer is then not kept in the cache.
template <class T>
using ReportSection = wire::OmitEmpty<std::optional<std::vector<T>>>;
// A generic label with its count; the dashboard uses it for statuses and for roles, so what key
// means depends on the section that holds it.
struct KeyCount {
  std::string key{};
  int64_t count = 0;
  VOSTREL_FIELDS(key, count)
};
struct DayCount {
  Time day{};
  int64_t count = 0;
  VOSTREL_FIELDS(day, count)
};
// The same shape as DayCount, but the member name is the key on the wire: readers of a plays
// series look for "plays", not "count". KeyCount and KeyPlays differ for the same reason.
struct DayPlays {
  Time day{};
  int64_t plays = 0;
  VOSTREL_FIELDS(day, plays)
};
struct KeyPlays {
  std::string key{};
  int64_t plays = 0;
  VOSTREL_FIELDS(key, plays)
};
struct TenantPlays {
  Uuid tenant_id{};
  std::string tenant_name{};
  int64_t plays = 0;
  // Fractional, unlike the whole-number counts beside it.
  double watch_seconds = 0;
  VOSTREL_FIELDS(tenant_id, tenant_name, plays, watch_seconds)
};
struct TenantStorage {
  Uuid tenant_id{};
  std::string tenant_name{};
  int64_t bytes = 0;
  VOSTREL_FIELDS(tenant_id, tenant_name, bytes)
};
// One entry for each currency, since cents of different currencies cannot be added.
struct CurrencyRevenue {
  std::string currency{};
  int64_t cents = 0;
  int64_t count = 0;
  VOSTREL_FIELDS(currency, cents, count)
};
struct Signup {
  std::string tenant_name{};
  std::string slug{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(tenant_name, slug, status, created_at)
};
// Dashboard holds this record in a single optional, so its seven figures appear or disappear
// together. A zero here is therefore a real count and not a failed query.
struct OverviewCounts {
  int64_t tenants = 0;
  int64_t active_tenants = 0;
  int64_t users = 0;
  int64_t active_users = 0;
  int64_t assets = 0;
  int64_t jobs = 0;
  int64_t storage_bytes = 0;
  VOSTREL_FIELDS(tenants, active_tenants, users, active_users, assets, jobs, storage_bytes)
};
struct Dashboard {
  int64_t days = 0;
  // Each section has its own optional, so one failed query costs only its own key. Set a section
  // even when its query finds no rows, or the reader takes it for a failure.
  wire::OmitEmpty<std::optional<OverviewCounts>> counts{};
  ReportSection<KeyCount> tenants_by_status{};
  ReportSection<KeyCount> users_by_role{};
  ReportSection<KeyCount> assets_by_status{};
  ReportSection<KeyCount> jobs_by_status{};
  ReportSection<DayCount> signups_timeseries{};
  ReportSection<DayPlays> plays_timeseries{};
  ReportSection<CurrencyRevenue> revenue_by_currency{};
  wire::OmitEmpty<std::optional<int64_t>> pending_invoices{};
  wire::OmitEmpty<std::optional<int64_t>> active_subscriptions{};
  ReportSection<Signup> recent_signups{};
  VOSTREL_FIELDS(days, counts, tenants_by_status, users_by_role, assets_by_status, jobs_by_status, signups_timeseries,
                 plays_timeseries, revenue_by_currency, pending_invoices, active_subscriptions, recent_signups)
};
struct ContentReport {
  ReportSection<KeyCount> assets_by_status{};
  ReportSection<KeyCount> jobs_by_status{};
  // They are three separate optionals, so the type does not keep them together: code that fills
  // one has to fill all three, or leave all three unset.
  wire::OmitEmpty<std::optional<int64_t>> assets{};  // the three counts come together
  wire::OmitEmpty<std::optional<int64_t>> jobs{};
  wire::OmitEmpty<std::optional<int64_t>> storage_bytes{};
  VOSTREL_FIELDS(assets_by_status, jobs_by_status, assets, jobs, storage_bytes)
};
// Four independent sections; days is a plain number and is written even when all of them are
// missing.
struct TenantsReport {
  int64_t days = 0;
  ReportSection<TenantStorage> top_by_storage{};
  ReportSection<TenantPlays> top_by_plays{};
  ReportSection<KeyCount> by_status{};
  ReportSection<Signup> recent_signups{};
  VOSTREL_FIELDS(days, top_by_storage, top_by_plays, by_status, recent_signups)
};
struct PlaysReport {
  int64_t days = 0;
  ReportSection<DayPlays> timeseries{};
  ReportSection<KeyPlays> by_country{};
  ReportSection<KeyPlays> by_device{};
  ReportSection<TenantPlays> top_tenants{};
  VOSTREL_FIELDS(days, timeseries, by_country, by_device, top_tenants)
};
using ReportAnswers = std::tuple<Dashboard, ContentReport, TenantsReport, PlaysReport>;

// Copyright takedowns and the visitors' reports (/v1/platform/dmca).
struct DmcaTakedown {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{};
  Uuid asset_id{};
  std::string asset_name{};
  std::string complainant{};
  std::string reason{};
  std::string status{};
  Time created_at{};
  // Its key is absent until there is a time to show, where paid_at of an invoice would be null
  // instead.
  wire::OmitEmpty<std::optional<Time>> reverted_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, asset_id, asset_name, complainant, reason, status, created_at, reverted_at)
};
struct DmcaTakedowns {
  std::vector<DmcaTakedown> takedowns{};
  VOSTREL_FIELDS(takedowns)
};
// POST /v1/platform/dmca (201).
struct TakedownMade {
  Uuid id{};
  std::string status{};
  std::string asset_name{};
  VOSTREL_FIELDS(id, status, asset_name)
};
struct DmcaReport {
  Uuid id{};
  Uuid asset_id{};
  // Text and not a Uuid, because an unset Uuid still has a value and could not be written as "".
  std::string tenant_id{};  // "" when the reported asset's tenant is unknown
  std::string tenant_name{};
  std::string asset_name{};
  std::string reporter{};
  std::string reason{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(id, asset_id, tenant_id, tenant_name, asset_name, reporter, reason, status, created_at)
};
struct DmcaReports {
  std::vector<DmcaReport> reports{};
  VOSTREL_FIELDS(reports)
};
using DmcaAnswers = std::tuple<DmcaTakedowns, TakedownMade, DmcaReports>;

// Storage migrations (/v1/platform/storage/migrate*): what a selection would
// move, the refusal when it does not fit, how many were queued and the list
// (an array of its own).
struct MigrationPreview {
  // The figures behind fits are sent along with it, so the console can show how large the
  // selection is against the free space.
  int64_t asset_count = 0;
  int64_t total_bytes = 0;
  int64_t target_free = 0;
  bool fits = false;
  VOSTREL_FIELDS(asset_count, total_bytes, target_free, fits)
};
// Repeats the two sizes of the preview, so the refusal explains itself without a second request.
struct MigrationTooLarge {  // 400
  std::string error{};
  int64_t total_bytes = 0;
  int64_t target_free = 0;
  VOSTREL_FIELDS(error, total_bytes, target_free)
};
struct MigrationsQueued {
  int64_t created = 0;
  VOSTREL_FIELDS(created)
};
// The list route writes an array of these with no enclosing object, which is why this row type
// stands in MigrationAnswers itself.
struct Migration {
  Uuid id{};
  Uuid asset_id{};
  Uuid tenant_id{};
  Uuid src_node_id{};
  Uuid dst_node_id{};
  std::string status{};
  int64_t total_bytes = 0;
  int64_t files_total = 0;
  int64_t files_done = 0;
  std::string error{};
  // A plain number, unlike the Time fields of the other records here: 1500 means one and a half
  // seconds after the epoch.
  int64_t created_at = 0;  // milliseconds since the epoch
  VOSTREL_FIELDS(id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
                 created_at)
};
using MigrationAnswers = std::tuple<MigrationPreview, MigrationTooLarge, MigrationsQueued, Migration>;

// Billing: the price table, gateways, manual payments, plan texts, payment
// requests, the Patreon settings and the figures (/v1/platform/billing/*,
// /v1/platform/payments/*, /v1/platform/patreon). The sorted Json::Map
// answers keep their keys sorted.
struct PlanSeed {
  std::string plan{};
  int64_t usd_seed_cents = 0;
  VOSTREL_FIELDS(plan, usd_seed_cents)
};
// The keys are in sorted order and have to stay so; a new field belongs at its alphabetical place,
// not at the end.
struct PriceList {
  bool corrupt = false;                                            // the stored table did not parse
  std::optional<std::vector<PlanSeed>> plans{};                    // null when no plan has a price
  // An amount can be read only together with zero_decimal: 500 is 5.00 in an ordinary currency,
  // but 500 whole units in one listed there. Both map levels iterate in key order, so equal prices
  // give equal bytes.
  std::map<std::string, std::map<std::string, int64_t>> prices{};  // currency, plan, amount
  std::vector<std::string> zero_decimal{};                         // amounts in whole units, others in hundredths
  VOSTREL_FIELDS(corrupt, plans, prices, zero_decimal)
};
// Being configured and being enabled are separate states, and either can be shown without the
// other.
struct GatewayView {
  std::string name{};
  bool configured = false;
  bool enabled = false;
  int64_t order = 0;
  VOSTREL_FIELDS(name, configured, enabled, order)
};
struct Gateways {
  std::optional<std::vector<GatewayView>> gateways{};  // null when none
  VOSTREL_FIELDS(gateways)
};
struct ManualMethod {
  // A text id, not a Uuid as in the stored records around it.
  std::string id{};
  std::string label{};
  std::string account{};
  VOSTREL_FIELDS(id, label, account)
};
struct ManualConfig {
  bool enabled = false;
  std::string instructions{};
  std::optional<std::vector<ManualMethod>> methods{};  // null while unset
  VOSTREL_FIELDS(enabled, instructions, methods)
};
struct PlanMeta {
  std::string label{};
  std::string description{};
  VOSTREL_FIELDS(label, description)
};
using PlanMetaMap = std::map<std::string, PlanMeta>;  // PUT answers the map itself
// Wraps the map under a key for reading, whereas a PUT answers the bare map, so the two answers
// need different handling by the console.
struct PlanMetas {
  PlanMetaMap plan_meta{};
  VOSTREL_FIELDS(plan_meta)
};
struct PlatformPaymentRequest {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{};
  std::string plan{};
  std::string method{};
  std::string sender_number{};
  std::string txn_id{};
  int64_t amount = 0;
  std::string currency{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, plan, method, sender_number, txn_id, amount, currency, status, created_at)
};
struct PaymentRequests {
  std::vector<PlatformPaymentRequest> requests{};
  VOSTREL_FIELDS(requests)
};
// The secrets themselves are never answered, only whether they are set.
struct PatreonSettings {
  // The client id is shown in full; the two secrets are reduced to flags, and a field holding
  // either one must not be added here.
  std::string client_id{};
  bool client_secret_set = false;
  bool configured = false;
  std::string redirect_uri{};
  std::map<std::string, std::string> tier_map{};  // tier id to plan
  bool webhook_secret_set = false;
  VOSTREL_FIELDS(client_id, client_secret_set, configured, redirect_uri, tier_map, webhook_secret_set)
};
// Amounts of different currencies are never added up: each status carries its
// count over all invoices and one total per currency.
struct CurrencyTotal {
  std::string currency{};
  int64_t count = 0;
  int64_t cents = 0;
  VOSTREL_FIELDS(currency, count, cents)
};
// With two paid invoices in one currency and one in another, count is 3 and by_currency holds two
// entries with counts 2 and 1. There is no overall cents figure, because it would mix currencies.
struct InvoiceStatusCount {
  std::string status{};
  int64_t count = 0;
  std::vector<CurrencyTotal> by_currency{};
  VOSTREL_FIELDS(status, count, by_currency)
};
// The month alone does not identify a row: a month with revenue in two currencies takes two rows,
// so a chart has to group by both.
struct MonthRevenue {
  Time month{};
  std::string currency{};
  int64_t paid_cents = 0;
  int64_t paid_count = 0;
  VOSTREL_FIELDS(month, currency, paid_cents, paid_count)
};
// Tenants can be counted across currencies, so this needs no currency field.
struct PayingTenantsMonth {
  Time month{};
  int64_t tenants = 0;
  VOSTREL_FIELDS(month, tenants)
};
struct CurrencyEarnings {
  std::string currency{};
  int64_t cents = 0;
  VOSTREL_FIELDS(currency, cents)
};
struct EstimatedMonthly {
  // Travels with the figures as text, so a reader can tell what the estimate rests on.
  std::string basis{};
  std::vector<CurrencyEarnings> by_currency{};
  VOSTREL_FIELDS(basis, by_currency)
};
// Keys are sorted here too, which puts the estimate ahead of months. The estimate and the three
// lists can each be left out alone; months is always written.
struct BillingOverview {
  wire::OmitEmpty<std::optional<EstimatedMonthly>> estimated_monthly{};
  int64_t months = 0;
  ReportSection<PayingTenantsMonth> paying_tenants_by_month{};
  ReportSection<MonthRevenue> revenue_by_month{};
  ReportSection<InvoiceStatusCount> status_counts{};
  VOSTREL_FIELDS(estimated_monthly, months, paying_tenants_by_month, revenue_by_month, status_counts)
};
struct PlatformInvoice {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{};
  std::string plan{};
  int64_t amount_cents = 0;
  std::string currency{};
  std::string gateway{};
  std::string status{};
  Time created_at{};
  // Null, with the key kept, while there is no payment time.
  std::optional<Time> paid_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, plan, amount_cents, currency, gateway, status, created_at, paid_at)
};
struct InvoicePage {
  std::vector<PlatformInvoice> invoices{};
  // Limit and offset describe the slice: 50 and 100 mean at most 50 invoices after the first 100.
  // No total is given, so the answer does not say how many pages there are.
  int64_t limit = 0;
  int64_t offset = 0;
  VOSTREL_FIELDS(invoices, limit, offset)
};
using PlatformBillingAnswers = std::tuple<PriceList, Gateways, ManualConfig, PlanMetas, PaymentRequests,
                                          PatreonSettings, BillingOverview, InvoicePage>;

using PlatformBAnswers =
    std::tuple<PlanAnswers, CommsAnswers, ReportAnswers, DmcaAnswers, MigrationAnswers, PlatformBillingAnswers>;

}  // namespace vostrel::api::answers
