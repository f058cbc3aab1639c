#pragma once
// Queries of locks.
#include "store/family.h"

namespace vostrel::store {

class LocksQueries : public Family<LocksQueries> {
 public:
  // Waits until no other transaction holds the lock named name; held until this one ends.
  Status LockForTx(const Context& ctx, const std::string& name) const;
};

}  // namespace vostrel::store
