#pragma once
// Platform switches kept as settings rows: {"enabled": bool}.
#include <optional>
#include <string_view>

#include "base/context.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::kit {

// The switch's value: false when "enabled" is missing or null; nullopt when
// the row is absent, empty, unreadable or not a switch (the caller's default).
std::optional<bool> SettingSwitch(const store::Store& store, const Context& ctx, std::string_view key);

}  // namespace vostrel::api::kit
