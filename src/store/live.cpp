/*
 * Runs the statements on stream keys, live streams and live keys. Apart from CreateLiveStream and
 * ListLiveStreams, the methods forward straight to a Family helper. Those two decode into the
 * local LiveStreamCols first and then convert, because LiveStream has one field more than the
 * session queries return.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<StreamKey> LiveQueries::CreateStreamKey(const Context& ctx, const CreateStreamKeyParams& arg) const {
  return one<StreamKey>(ctx, q::CreateStreamKey, arg);
}
Result<std::vector<StreamKey>> LiveQueries::ListStreamKeys(const Context& ctx, const ListStreamKeysParams& arg) const {
  return many<StreamKey>(ctx, q::ListStreamKeys, arg);
}
Result<int64_t> LiveQueries::RevokeStreamKey(const Context& ctx, const RevokeStreamKeyParams& arg) const {
  return execrows(ctx, q::RevokeStreamKey, arg);
}
// Yields a vector because a prefix need not be unique; the caller has to pick the right key among
// the candidates and handle an empty result.
Result<std::vector<StreamKey>> LiveQueries::GetStreamKeysByPrefix(const Context& ctx,
                                                                  const std::string& key_prefix) const {
  return many<StreamKey>(ctx, q::GetStreamKeysByPrefix, key_prefix);
}
// Decodes a bare bool, so the Result must be checked before its value: testing the Result itself
// only tells whether the query succeeded, and a key that is not active can still give a successful
// Result holding false.
Result<bool> LiveQueries::IsStreamKeyActive(const Context& ctx, Uuid id) const {
  return one<bool>(ctx, q::IsStreamKeyActive, id);
}
Status LiveQueries::TouchStreamKey(const Context& ctx, Uuid id) const { return exec(ctx, q::TouchStreamKey, id); }
Result<int64_t> LiveQueries::SetStreamKeyRecord(const Context& ctx, const SetStreamKeyRecordParams& arg) const {
  return execrows(ctx, q::SetStreamKeyRecord, arg);
}
Result<int64_t> LiveQueries::SetStreamKeyProfile(const Context& ctx, const SetStreamKeyProfileParams& arg) const {
  return execrows(ctx, q::SetStreamKeyProfile, arg);
}
Status LiveQueries::EndLiveStream(const Context& ctx, Uuid id) const { return exec(ctx, q::EndLiveStream, id); }
Status LiveQueries::SetLiveStreamIngestNode(const Context& ctx, const SetLiveStreamIngestNodeParams& arg) const {
  return exec(ctx, q::SetLiveStreamIngestNode, arg);
}
Result<int64_t> LiveQueries::TouchLiveStreamsOfNode(const Context& ctx, const std::string& ingest_node) const {
  return execrows(ctx, q::TouchLiveStreamsOfNode, ingest_node);
}
Result<std::vector<NodeLiveStream>> LiveQueries::ListLiveStreamsOfNode(const Context& ctx,
                                                                       const std::string& ingest_node) const {
  return many<NodeLiveStream>(ctx, q::ListLiveStreamsOfNode, ingest_node);
}
// Unlike EndLiveStream, takes a parameter struct and reports the rows changed, so the caller can
// see when nothing was ended.
Result<int64_t> LiveQueries::EndLiveStreamAt(const Context& ctx, const EndLiveStreamAtParams& arg) const {
  return execrows(ctx, q::EndLiveStreamAt, arg);
}
Status LiveQueries::UpsertLiveKey(const Context& ctx, const UpsertLiveKeyParams& arg) const {
  return exec(ctx, q::UpsertLiveKey, arg);
}
Result<GetLiveKeyRow> LiveQueries::GetLiveKey(const Context& ctx, const GetLiveKeyParams& arg) const {
  return one<GetLiveKeyRow>(ctx, q::GetLiveKey, arg);
}

namespace {
// The session queries return six columns; storage_node_id stays empty.
struct LiveStreamCols {
  Uuid id, tenant_id, stream_key_id;
  std::string status;
  Time started_at{};
  std::optional<Time> ended_at;
  // A column added to the session queries needs a member above, an entry in this list and a place
  // in Row().
  VOSTREL_FIELDS(id, tenant_id, stream_key_id, status, started_at, ended_at)
  LiveStream Row() && {
    // Fills LiveStream by position, so the order must follow its declaration; the three leading
    // Uuids would swap without a compile error. Moving status out is why Row() can be called only
    // on an expiring object.
    return LiveStream{id, tenant_id, stream_key_id, std::move(status), started_at, ended_at, std::nullopt};
  }
};
}  // namespace

Result<LiveStream> LiveQueries::CreateLiveStream(const Context& ctx, const CreateLiveStreamParams& arg) const {
  VOSTREL_ASSIGN(LiveStreamCols c, one<LiveStreamCols>(ctx, q::CreateLiveStream, arg));
  return std::move(c).Row();
}
Result<std::vector<LiveStream>> LiveQueries::ListLiveStreams(const Context& ctx,
                                                             const ListLiveStreamsParams& arg) const {
  VOSTREL_ASSIGN(std::vector<LiveStreamCols> cs, many<LiveStreamCols>(ctx, q::ListLiveStreams, arg));
  std::vector<LiveStream> out;
  out.reserve(cs.size());
  // Each element is cast to an rvalue to satisfy Row() &&, which leaves its status moved from; cs
  // must not be read afterwards. Three rows give three streams in the same order, and no rows give
  // an empty vector.
  for (auto& c : cs) out.push_back(std::move(c).Row());
  return out;
}

}  // namespace vostrel::store
