#pragma once
// A tenant's feature switches: one JSON object of booleans in the tenant row,
// an absent key counting as off.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::capabilities {

inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kAutotranscode = "autotranscode";
inline constexpr std::string_view kWebhooks = "webhooks";
inline constexpr std::string_view kPassthrough = "passthrough";
inline constexpr std::string_view kCustomDomain = "custom_domain";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kStream = "stream";
inline constexpr std::string_view kRenditionDownloads = "rendition_downloads";
inline constexpr std::string_view kPublicCountsHidden = "public_counts_hidden";
inline constexpr std::string_view kIPUnboundPlayback = "ip_unbound_playback";

// The key's value; false for an absent key, and for every key when the text is
// empty, not an object, or holds any value that is neither boolean nor null.
bool Has(std::string_view caps, std::string_view key);
// Has of each key, the text read once.
std::vector<bool> HasEach(std::string_view caps, std::span<const std::string_view> keys);

// The object of a newly created tenant: {"store":true,"stream":false}.
std::string DefaultTenantCaps();

// Sets the two product flags for a plan kind ("stream": stream only, "combo":
// both, anything else: store only), keeping the other keys; non-boolean values
// become false and unreadable text counts as empty. Compact, keys sorted.
std::string ApplyPlanKind(std::string_view caps, std::string_view plan_kind);

// Whether playback tokens are bound to the viewer's address.
bool PlaybackIPBound(std::string_view caps);

}  // namespace vostrel::capabilities
