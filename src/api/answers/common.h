#pragma once
// Answers that many groups give. Every record under src/api/answers is what
// a route writes, field for field: the JSON writer follows the field order,
// and tools/answergen writes the console's types (webui/src/lib/generated)
// from the same lists. An answer that was written with sorted keys keeps its
// fields in sorted order, so its bytes stay the same.
#include <string>
#include <tuple>

#include "base/fields.h"

namespace vostrel::api::answers {

// {"status": word}: what a command did ("sent", "deleted", ...).
struct Status {
  std::string status{};
  VOSTREL_FIELDS(status)
};

using CommonAnswers = std::tuple<Status>;

}  // namespace vostrel::api::answers
