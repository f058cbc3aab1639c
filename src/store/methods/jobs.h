/*
 * Carries a job from creation through start and progress to its end, and also keeps the rendition
 * outputs and asset keys that belong to the work. Several state changes exist in two forms, one
 * giving a bare Status and one giving a count. The count lets a worker tell a write that landed
 * from one that came after the job had moved on.
 */
#pragma once
// Queries of jobs.
#include "store/family.h"
#include "store/models/jobs.h"

namespace vostrel::store {

class JobsQueries : public Family<JobsQueries> {
 public:
  Result<Job> CreateJob(const Context& ctx, const CreateJobParams& arg) const;
  Result<Job> GetJob(const Context& ctx, const GetJobParams& arg) const;
  Result<std::vector<ListJobsRow>> ListJobs(const Context& ctx, const ListJobsParams& arg) const;
  Result<std::vector<Job>> ListQueuedJobsBefore(const Context& ctx, const ListQueuedJobsBeforeParams& arg) const;
  // Rows changed: 0 when the job has ended.
  Result<int64_t> SetJobProgress(const Context& ctx, const SetJobProgressParams& arg) const;
  // Success here does not tell whether a row matched; a caller that must know uses a counted call
  // such as CompleteJob or FailJob.
  Status SetJobStatus(const Context& ctx, const SetJobStatusParams& arg) const;
  // Rows changed: 0 when the job is no longer running.
  Result<int64_t> CompleteJob(const Context& ctx, const CompleteJobParams& arg) const;
  // Rows changed: 0 when the job is no longer under way (its state is kept).
  Result<int64_t> FailJob(const Context& ctx, const FailJobParams& arg) const;
  // Takes the same FailJobParams as FailJob, so a change to that struct reaches both ways of
  // ending a failed attempt.
  Result<int64_t> RequeueRunningJob(const Context& ctx, const FailJobParams& arg) const;
  Result<int64_t> FailAssetJobs(const Context& ctx, const FailAssetJobsParams& arg) const;
  Status CancelJob(const Context& ctx, const CancelJobParams& arg) const;
  // Hands back the Job row, whereas RequeueRunningJob reports a count.
  Result<Job> RequeueJob(const Context& ctx, const RequeueJobParams& arg) const;
  Result<int64_t> DeleteJob(const Context& ctx, const DeleteJobParams& arg) const;
  Status IncrJobAttempts(const Context& ctx, const IncrJobAttemptsParams& arg) const;
  Result<GetJobProfileRow> GetJobProfile(const Context& ctx, const GetJobProfileParams& arg) const;
  Status DeleteRenditionOutputs(const Context& ctx, const DeleteRenditionOutputsParams& arg) const;
  Status InsertRenditionOutput(const Context& ctx, const InsertRenditionOutputParams& arg) const;
  Result<std::vector<RenditionOutput>> ListRenditionOutputs(const Context& ctx,
                                                            const ListRenditionOutputsParams& arg) const;
  Result<GetAssetKeyRow> GetAssetKey(const Context& ctx, const GetAssetKeyParams& arg) const;
  Status UpsertAssetKey(const Context& ctx, const UpsertAssetKeyParams& arg) const;
  Result<int64_t> StartJob(const Context& ctx, const StartJobParams& arg) const;
  // Shares CancelJobParams with CancelJob but answers with a count, so the caller can see whether
  // there was an active job to cancel.
  Result<int64_t> CancelActiveJob(const Context& ctx, const CancelJobParams& arg) const;
};

}  // namespace vostrel::store
