/*
 * Holds the registered payment gateways and joins them with the operator's stored setting. Both
 * JSON views decode the setting through ParseGatewaySettings, but they start from opposite ends:
 * the active list walks the setting's entries, the full list walks the registered gateways. The
 * pointers handed out belong to the registry and must not outlive it.
 */
#include "billing/gateway.h"

#include <algorithm>

#include "wire/json.h"

namespace vostrel::billing {

const RecurringGateway* AsRecurring(const PaymentGateway* g) { return dynamic_cast<const RecurringGateway*>(g); }

std::vector<GatewaySetting> ParseGatewaySettings(std::string_view raw) {
  std::vector<GatewaySetting> out;
  // Unreadable text gives a fresh empty list, whatever the decoder had already put into out.
  if (raw.empty() || !wire::Unmarshal(raw, out)) return {};
  return out;
}

Registry::Registry(std::vector<std::unique_ptr<PaymentGateway>> gateways) : gateways_(std::move(gateways)) {}

std::vector<const PaymentGateway*> Registry::Available() const {
  std::vector<const PaymentGateway*> out;
  for (const auto& g : gateways_) out.push_back(g.get());
  return out;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& g : gateways_) out.push_back(g->Name());
  return out;
}

const PaymentGateway* Registry::Get(std::string_view name) const {
  for (const auto& g : gateways_)
    if (g->Name() == name) return g.get();
  return nullptr;
}

std::vector<GatewayView> Registry::ActiveFromJSON(std::string_view raw) const {
  std::vector<GatewayView> out;
  for (const auto& s : ParseGatewaySettings(raw)) {
    // A name listed twice and enabled twice gives two views here.
    if (s.enabled && Get(s.name)) out.push_back({s.name, true, true, s.order});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const GatewayView& a, const GatewayView& b) { return a.order < b.order; });
  return out;
}

std::vector<GatewayView> Registry::ViewsFromJSON(std::string_view raw) const {
  std::map<std::string, GatewaySetting> by_name;
  for (auto& s : ParseGatewaySettings(raw)) by_name[s.name] = s;
  std::vector<GatewayView> out;
  for (const auto& g : gateways_) {
    // A gateway that the setting does not mention is shown as configured but disabled, with order
    // 0.
    GatewayView v{g->Name(), true, false, 0};
    if (auto it = by_name.find(v.name); it != by_name.end()) {
      v.enabled = it->second.enabled;
      v.order = it->second.order;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace vostrel::billing
