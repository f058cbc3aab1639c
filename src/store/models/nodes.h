/*
 * Describes worker and edge nodes as stored, and the two kinds of write made to them. A touch
 * record brings what a node says about itself along with its address, while a status record
 * changes the status alone. Keeping them apart means that a touch carries no status and so cannot
 * pass on an outdated one.
 */
#pragma once
// Records of the remote worker and edge nodes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct WorkerNode {
  Uuid id{};
  std::string label{};
  std::string token_hash{};
  std::string status{};
  std::string hostname{};
  std::string os{};
  std::string version{};
  std::string encoder{};
  bool gpu = false;
  // Empty is a state of its own, a node with no recorded contact, and must be checked before the
  // age of the last contact is worked out.
  std::optional<Time> last_seen_at{};
  std::string last_seen_ip{};
  int64_t jobs_done = 0;
  int64_t jobs_failed = 0;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, label, token_hash, status, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip,
                 jobs_done, jobs_failed, created_at, updated_at)
};

struct EdgeNode {
  Uuid id{};
  std::string label{};
  std::string token_hash{};
  std::string status{};
  std::string hostname{};
  std::string version{};
  std::string public_url{};
  std::string region{};
  std::optional<Time> last_seen_at{};
  std::string last_seen_ip{};
  Time created_at{};
  VOSTREL_FIELDS(id, label, token_hash, status, hostname, version, public_url, region, last_seen_at, last_seen_ip,
                 created_at)
};

// Leaves out label, token_hash and the job counters, so a caller cannot change them with this
// record.
struct TouchWorkerNodeParams {
  Uuid id{};
  std::string ip{};
  std::string hostname{};
  std::string os{};
  std::string version{};
  std::string encoder{};
  bool gpu = false;
  VOSTREL_FIELDS(id, ip, hostname, os, version, encoder, gpu)
};

// Unlike the worker's touch it brings a public_url, but it has no region, which EdgeNode does
// hold.
struct TouchEdgeNodeParams {
  Uuid id{};
  std::string ip{};
  std::string hostname{};
  std::string version{};
  std::string public_url{};
  VOSTREL_FIELDS(id, ip, hostname, version, public_url)
};

struct SetWorkerNodeStatusParams {
  Uuid id{};
  std::string status{};
  VOSTREL_FIELDS(id, status)
};

struct SetEdgeNodeStatusParams {
  Uuid id{};
  std::string status{};
  VOSTREL_FIELDS(id, status)
};

}  // namespace vostrel::store
