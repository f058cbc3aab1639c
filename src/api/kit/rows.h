#pragma once
// Writes that name one row by id.
#include <cstdint>

#include "base/error.h"

namespace vostrel::api::kit {

// A write that matched no row fails as kNotFound: its route answers 404 and
// writes no audit row.
Status MatchedRow(const Result<int64_t>& rows);
bool NotFound(const Status& st);

}  // namespace vostrel::api::kit
