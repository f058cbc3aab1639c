#include "store/queries.h"

namespace vostrel::store {

Result<StreamKey> Queries::CreateStreamKey(const Context& ctx, const CreateStreamKeyParams& arg) const {
  return one<StreamKey>(ctx, "CreateStreamKey", arg);
}
Result<std::vector<StreamKey>> Queries::ListStreamKeys(const Context& ctx, const ListStreamKeysParams& arg) const {
  return many<StreamKey>(ctx, "ListStreamKeys", arg);
}
Result<int64_t> Queries::RevokeStreamKey(const Context& ctx, const RevokeStreamKeyParams& arg) const {
  return execrows(ctx, "RevokeStreamKey", arg);
}
Result<std::vector<StreamKey>> Queries::GetStreamKeysByPrefix(const Context& ctx, const std::string& key_prefix) const {
  return many<StreamKey>(ctx, "GetStreamKeysByPrefix", key_prefix);
}
Result<bool> Queries::IsStreamKeyActive(const Context& ctx, Uuid id) const {
  return one<bool>(ctx, "IsStreamKeyActive", id);
}
Status Queries::TouchStreamKey(const Context& ctx, Uuid id) const {
  return exec(ctx, "TouchStreamKey", id);
}
Result<int64_t> Queries::SetStreamKeyRecord(const Context& ctx, const SetStreamKeyRecordParams& arg) const {
  return execrows(ctx, "SetStreamKeyRecord", arg);
}
Result<int64_t> Queries::SetStreamKeyProfile(const Context& ctx, const SetStreamKeyProfileParams& arg) const {
  return execrows(ctx, "SetStreamKeyProfile", arg);
}
Status Queries::EndLiveStream(const Context& ctx, Uuid id) const {
  return exec(ctx, "EndLiveStream", id);
}
Status Queries::UpsertLiveKey(const Context& ctx, const UpsertLiveKeyParams& arg) const {
  return exec(ctx, "UpsertLiveKey", arg);
}
Result<GetLiveKeyRow> Queries::GetLiveKey(const Context& ctx, const GetLiveKeyParams& arg) const {
  return one<GetLiveKeyRow>(ctx, "GetLiveKey", arg);
}

namespace {
// The session queries return six columns; storage_node_id stays empty.
struct LiveStreamCols {
  Uuid id, tenant_id, stream_key_id;
  std::string status;
  Time started_at{};
  std::optional<Time> ended_at;
  VOSTREL_FIELDS(id, tenant_id, stream_key_id, status, started_at, ended_at)
  LiveStream Row() && {
    return LiveStream{id, tenant_id, stream_key_id, std::move(status), started_at, ended_at, std::nullopt};
  }
};
}  // namespace

Result<LiveStream> Queries::CreateLiveStream(const Context& ctx, const CreateLiveStreamParams& arg) const {
  VOSTREL_ASSIGN(LiveStreamCols c, one<LiveStreamCols>(ctx, "CreateLiveStream", arg));
  return std::move(c).Row();
}
Result<std::vector<LiveStream>> Queries::ListLiveStreams(const Context& ctx, const ListLiveStreamsParams& arg) const {
  VOSTREL_ASSIGN(std::vector<LiveStreamCols> cs, many<LiveStreamCols>(ctx, "ListLiveStreams", arg));
  std::vector<LiveStream> out;
  out.reserve(cs.size());
  for (auto& c : cs) out.push_back(std::move(c).Row());
  return out;
}

}  // namespace vostrel::store
