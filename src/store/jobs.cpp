#include "store/queries.h"

namespace vostrel::store {

Result<Job> Queries::CreateJob(const Context& ctx, const CreateJobParams& arg) const {
  return one<Job>(ctx, "CreateJob", arg);
}
Result<Job> Queries::GetJob(const Context& ctx, const GetJobParams& arg) const {
  return one<Job>(ctx, "GetJob", arg);
}
Result<std::vector<Job>> Queries::ListJobs(const Context& ctx, const ListJobsParams& arg) const {
  return many<Job>(ctx, "ListJobs", arg);
}
Result<std::vector<Job>> Queries::ListQueuedJobsBefore(const Context& ctx, const ListQueuedJobsBeforeParams& arg) const {
  return many<Job>(ctx, "ListQueuedJobsBefore", arg);
}
Status Queries::SetJobProgress(const Context& ctx, const SetJobProgressParams& arg) const {
  return exec(ctx, "SetJobProgress", arg);
}
Status Queries::SetJobStatus(const Context& ctx, const SetJobStatusParams& arg) const {
  return exec(ctx, "SetJobStatus", arg);
}
Status Queries::CompleteJob(const Context& ctx, const CompleteJobParams& arg) const {
  return exec(ctx, "CompleteJob", arg);
}
Status Queries::CancelJob(const Context& ctx, const CancelJobParams& arg) const {
  return exec(ctx, "CancelJob", arg);
}
Result<Job> Queries::RequeueJob(const Context& ctx, const RequeueJobParams& arg) const {
  return one<Job>(ctx, "RequeueJob", arg);
}
Result<int64_t> Queries::DeleteJob(const Context& ctx, const DeleteJobParams& arg) const {
  return execrows(ctx, "DeleteJob", arg);
}
Status Queries::IncrJobAttempts(const Context& ctx, const IncrJobAttemptsParams& arg) const {
  return exec(ctx, "IncrJobAttempts", arg);
}
Result<GetJobProfileRow> Queries::GetJobProfile(const Context& ctx, const GetJobProfileParams& arg) const {
  return one<GetJobProfileRow>(ctx, "GetJobProfile", arg);
}
Status Queries::DeleteRenditionOutputs(const Context& ctx, const DeleteRenditionOutputsParams& arg) const {
  return exec(ctx, "DeleteRenditionOutputs", arg);
}
Status Queries::InsertRenditionOutput(const Context& ctx, const InsertRenditionOutputParams& arg) const {
  return exec(ctx, "InsertRenditionOutput", arg);
}
Result<std::vector<RenditionOutput>> Queries::ListRenditionOutputs(const Context& ctx, const ListRenditionOutputsParams& arg) const {
  return many<RenditionOutput>(ctx, "ListRenditionOutputs", arg);
}
Result<GetAssetKeyRow> Queries::GetAssetKey(const Context& ctx, const GetAssetKeyParams& arg) const {
  return one<GetAssetKeyRow>(ctx, "GetAssetKey", arg);
}
Status Queries::UpsertAssetKey(const Context& ctx, const UpsertAssetKeyParams& arg) const {
  return exec(ctx, "UpsertAssetKey", arg);
}

Result<int64_t> Queries::StartJob(const Context& ctx, const StartJobParams& arg) const {
  return execrows(ctx, "StartJob", arg);
}
Result<int64_t> Queries::CancelActiveJob(const Context& ctx, const CancelJobParams& arg) const {
  return execrows(ctx, "CancelActiveJob", arg);
}
}  // namespace vostrel::store
