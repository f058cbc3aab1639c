#pragma once
// An asset's content key: drawn when a transcode job is handed out, recorded
// for the asset only when that job's output is finalised, and guarded by one
// transaction lock per asset that every writer of the key (or of an audio
// track encrypted under it) takes first.
#include <string>
#include <utility>

#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::jobs {

// A fresh content key and IV: 16 random bytes each as 32 lower-case hex digits.
Result<std::pair<std::string, std::string>> NewAESKeyIV();

// The transaction lock name of the asset's key (store::Queries::LockForTx).
std::string AssetKeyLock(const Uuid& asset);

}  // namespace vostrel::jobs
