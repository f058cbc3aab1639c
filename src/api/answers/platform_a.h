#pragma once
// Answers of the operator's routes (src/api/platform): the session, audit,
// switches, nodes, system, users and tenants, one section per group.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "api/answers/tenant.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// The operator's session: a sign-in names who signed in; the two-factor
// settings answer as the tenant's do (TotpStatus, TotpEnrollment, Status).
struct OperatorLogin {
  std::string email{};
  std::string name{};
  VOSTREL_FIELDS(email, name)
};
using SessionAnswers = std::tuple<OperatorLogin>;

using PlatformAAnswers = std::tuple<SessionAnswers>;

}  // namespace vostrel::api::answers
