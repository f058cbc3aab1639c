/*
 * Runs the statements on jobs, rendition outputs and asset keys, each method passing its context
 * and argument struct unchanged to the Family helper that fits the query's kind. The kind fixes
 * what a caller can learn: one() yields a single decoded record, many() a vector, execrows() a row
 * count, and exec() only success or an error. No method here opens a transaction or checks its
 * arguments, so grouping and ordering calls, such as clearing rendition outputs before inserting
 * new ones, is up to the caller.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Job> JobsQueries::CreateJob(const Context& ctx, const CreateJobParams& arg) const {
  return one<Job>(ctx, q::CreateJob, arg);
}
Result<Job> JobsQueries::GetJob(const Context& ctx, const GetJobParams& arg) const {
  return one<Job>(ctx, q::GetJob, arg);
}
Result<std::vector<ListJobsRow>> JobsQueries::ListJobs(const Context& ctx, const ListJobsParams& arg) const {
  return many<ListJobsRow>(ctx, q::ListJobs, arg);
}
Result<std::vector<Job>> JobsQueries::ListQueuedJobsBefore(const Context& ctx,
                                                           const ListQueuedJobsBeforeParams& arg) const {
  return many<Job>(ctx, q::ListQueuedJobsBefore, arg);
}
// A successful Result can still hold 0, which means the statement touched no row. SetJobStatus
// returns only a Status and cannot show that difference.
Result<int64_t> JobsQueries::SetJobProgress(const Context& ctx, const SetJobProgressParams& arg) const {
  return execrows(ctx, q::SetJobProgress, arg);
}
Status JobsQueries::SetJobStatus(const Context& ctx, const SetJobStatusParams& arg) const {
  return exec(ctx, q::SetJobStatus, arg);
}
Result<int64_t> JobsQueries::CompleteJob(const Context& ctx, const CompleteJobParams& arg) const {
  return execrows(ctx, q::CompleteJob, arg);
}
Result<int64_t> JobsQueries::FailJob(const Context& ctx, const FailJobParams& arg) const {
  return execrows(ctx, q::FailJob, arg);
}
// Shares FailJobParams with FailJob, so a field added to or removed from that struct affects both
// statements.
Result<int64_t> JobsQueries::RequeueRunningJob(const Context& ctx, const FailJobParams& arg) const {
  return execrows(ctx, q::RequeueRunningJob, arg);
}
Result<int64_t> JobsQueries::FailAssetJobs(const Context& ctx, const FailAssetJobsParams& arg) const {
  return execrows(ctx, q::FailAssetJobs, arg);
}
Status JobsQueries::CancelJob(const Context& ctx, const CancelJobParams& arg) const {
  return exec(ctx, q::CancelJob, arg);
}
// Reads a Job back from the statement itself, so its SQL must keep returning the columns Job is
// decoded from; RequeueRunningJob returns only a count.
Result<Job> JobsQueries::RequeueJob(const Context& ctx, const RequeueJobParams& arg) const {
  return one<Job>(ctx, q::RequeueJob, arg);
}
Result<int64_t> JobsQueries::DeleteJob(const Context& ctx, const DeleteJobParams& arg) const {
  return execrows(ctx, q::DeleteJob, arg);
}
Status JobsQueries::IncrJobAttempts(const Context& ctx, const IncrJobAttemptsParams& arg) const {
  return exec(ctx, q::IncrJobAttempts, arg);
}
Result<GetJobProfileRow> JobsQueries::GetJobProfile(const Context& ctx, const GetJobProfileParams& arg) const {
  return one<GetJobProfileRow>(ctx, q::GetJobProfile, arg);
}
Status JobsQueries::DeleteRenditionOutputs(const Context& ctx, const DeleteRenditionOutputsParams& arg) const {
  return exec(ctx, q::DeleteRenditionOutputs, arg);
}
Status JobsQueries::InsertRenditionOutput(const Context& ctx, const InsertRenditionOutputParams& arg) const {
  return exec(ctx, q::InsertRenditionOutput, arg);
}
Result<std::vector<RenditionOutput>> JobsQueries::ListRenditionOutputs(const Context& ctx,
                                                                       const ListRenditionOutputsParams& arg) const {
  return many<RenditionOutput>(ctx, q::ListRenditionOutputs, arg);
}
Result<GetAssetKeyRow> JobsQueries::GetAssetKey(const Context& ctx, const GetAssetKeyParams& arg) const {
  return one<GetAssetKeyRow>(ctx, q::GetAssetKey, arg);
}
Status JobsQueries::UpsertAssetKey(const Context& ctx, const UpsertAssetKeyParams& arg) const {
  return exec(ctx, q::UpsertAssetKey, arg);
}

Result<int64_t> JobsQueries::StartJob(const Context& ctx, const StartJobParams& arg) const {
  return execrows(ctx, q::StartJob, arg);
}
// Takes the same CancelJobParams as CancelJob but runs its own statement and reports the rows
// changed, so a caller that must know whether the cancel took effect can test for 0.
Result<int64_t> JobsQueries::CancelActiveJob(const Context& ctx, const CancelJobParams& arg) const {
  return execrows(ctx, q::CancelActiveJob, arg);
}
}  // namespace vostrel::store
