#pragma once
// Per-key routing: a Backend that asks a resolver which backend holds each key.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "storage/backend.h"
#include "storage/keys.h"

namespace vostrel::storage {

// The backend for a key; a null backend (or an error) means the fallback.
using Resolver = std::function<Result<BackendPtr>(const Context& ctx, std::string_view key)>;

// The resolver's answer for a key when it is known without asking anyone
// (cached), else nothing; a null backend means the fallback.
using KnownRoute = std::function<std::optional<BackendPtr>(std::string_view key)>;

// Every operation goes to resolve's answer for its key (List: its prefix),
// else to fallback; results and errors come back unchanged. AnswersLocally
// holds for a key whose route is known and leads to a local backend.
BackendPtr NewRouterBackend(BackendPtr fallback, Resolver resolve, KnownRoute known = nullptr);

}  // namespace vostrel::storage
