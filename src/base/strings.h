#pragma once
// Text helpers every package shares.
#include <string_view>

namespace vostrel {

// ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) trimmed at both ends; a view into s. Request text that may hold
// Unicode spaces goes through api::kit::TrimSpace instead.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace vostrel
