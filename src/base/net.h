#pragma once
// Address checks every package shares.
#include <string_view>

namespace vostrel {

// A loopback IP literal: 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address.
// Host names and malformed text are not.
bool IsLoopbackIP(std::string_view ip);

}  // namespace vostrel
