#pragma once
// Broker mode: a worker without database, Redis or storage credentials takes
// transcode jobs from the API's worker broker over HTTP with its node token,
// runs them against the storage node the claim names (through a scoped
// storage grant) and reports progress, completion or failure.
//
// BrokerClient is the node-token HTTP side alone (every /v1/broker/ call
// goes through Post with the worker's identity headers), so other kinds of
// broker work can reuse it; BrokerRunner is the job loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jobs/messages.h"
#include "logging/logging.h"
#include "storage/backend.h"
#include "transcode/encoders.h"
#include "transcode/ladder.h"
#include "worker/compute.h"

namespace vostrel::httpc {
class Client;
}

namespace vostrel::worker {

// What the worker tells the broker about itself on every call.
struct BrokerIdentity {
  std::string hostname;  // empty when it cannot be read
  std::string os;        // lower case: "linux", "windows", ...
  std::string version;
  std::string encoder_label;
  bool gpu = false;  // the start-up encoder is not the CPU one
};
// This host's name and operating system, the program version and the encoder.
BrokerIdentity LocalIdentity(const transcode::Encoder& enc);

// The completion report of a job: the result, its probed duration when above
// 0 (else the claim's), picture size as null when unknown.
jobs::Completion CompletionOf(const jobs::Claim& c, const ComputeResult& res);

struct BrokerReply {
  int status = 0;
  std::string body;
};

class BrokerClient {
 public:
  // base_url: the API's base URL (trailing "/" ignored); token: "vwk_...".
  BrokerClient(std::string base_url, std::string token, BrokerIdentity id);
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // One POST below the base URL with the worker's headers; body null: none.
  // A transport failure is returned as it is.
  Result<BrokerReply> Post(const Context& ctx, std::string_view path, const std::string* body) const;

  // None on 204; "claim status %d: %s" on any other answer but 200.
  Result<std::optional<jobs::Claim>> Claim(const Context& ctx) const;
  // Empty while the job runs; once the broker says it ended, its state
  // ("canceled", "failed", or "no lease" when the broker holds none).
  // Only a transport failure is an error.
  Result<std::string> Progress(const Context& ctx, const std::string& job, int percent) const;
  Status Complete(const Context& ctx, const jobs::Claim& c, const ComputeResult& res) const;
  Status Fail(const Context& ctx, const jobs::Claim& c, const std::string& message) const;

  const std::string& base_url() const { return base_; }

 private:
  std::string base_, token_;
  BrokerIdentity id_;
  std::unique_ptr<httpc::Client> http_;
};

// At most the first 512 bytes of an error answer, trimmed.
std::string ReadErr(std::string_view body);
// A report's answer about its job: empty while it runs; its state when the
// broker says it ended (409 jobs::Ended), "no lease" on 403.
std::string EndedState(const BrokerReply& r);

struct BrokerRunnerOptions {
  transcode::Encoder encoder = transcode::CPUEncoder();  // the start-up encoder
  std::string encoder_want, encoder_device;              // the per-job choice
  std::string packager_bin;                              // empty: ResolvePackagerBin()
  std::chrono::milliseconds idle_wait{2000};             // nothing to do
  std::chrono::milliseconds error_wait{3000};            // a claim failed
  // How often a running job posts its progress again while the percent stands
  // still: each post renews its lease and its stream claim, which other
  // workers reclaim after 5 minutes without one, and its answer tells a
  // canceled job to stop within about this long.
  std::chrono::milliseconds keep_every{3000};
  // Other broker work taken when no job waits (storage-migration copies):
  // true when one was found and run, an error when its claim failed. Empty:
  // there is none.
  std::function<Result<bool>(const Context&)> other_work;
  // Stand-ins for tests; empty: Compute, the scoped storage client, and
  // JobEncoders for the claim's ladder.
  std::function<Result<ComputeResult>(const Context&, storage::Backend&, const ComputeInput&)> compute;
  std::function<Result<storage::BackendPtr>(const std::string& url, const std::string& token)> open_storage;
  std::function<transcode::CodecEncoders(const Context&, const transcode::Ladder&)> encoders;
};

class BrokerRunner {
 public:
  BrokerRunner(logging::Logger log, const BrokerClient* client, BrokerRunnerOptions o);
  // Claims and runs jobs one at a time until ctx ends.
  void Run(const Context& ctx) const;
  // One round: a job, else other work, else the idle wait; false once ctx ended.
  bool RunOnce(const Context& ctx) const;
  // One job to its report; every failure is logged or reported.
  void RunJob(const Context& ctx, const jobs::Claim& c) const;

 private:
  logging::Logger log_;
  const BrokerClient* client_;
  BrokerRunnerOptions o_;
};

}  // namespace vostrel::worker
