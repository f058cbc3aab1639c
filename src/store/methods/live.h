/*
 * Manages stream keys, the live streams started with them and the content keys of live output. An
 * ingest node finds candidate keys by prefix, opens a stream, records itself on it and then
 * touches its streams by node name until they end. Calls on one row by bare Uuid sit beside calls
 * that take a parameter struct.
 */
#pragma once
// Stream keys, live sessions and live content keys.
#include "store/family.h"
#include "store/models/live.h"

namespace vostrel::store {

class LiveQueries : public Family<LiveQueries> {
 public:
  Result<StreamKey> CreateStreamKey(const Context& ctx, const CreateStreamKeyParams& arg) const;
  Result<std::vector<StreamKey>> ListStreamKeys(const Context& ctx, const ListStreamKeysParams& arg) const;
  Result<int64_t> RevokeStreamKey(const Context& ctx, const RevokeStreamKeyParams& arg) const;
  // Returns a vector because a prefix need not be unique; the caller must be ready for none, one
  // or several candidates and pick the matching key itself.
  Result<std::vector<StreamKey>> GetStreamKeysByPrefix(const Context& ctx, const std::string& key_prefix) const;
  Result<bool> IsStreamKeyActive(const Context& ctx, Uuid id) const;
  Status TouchStreamKey(const Context& ctx, Uuid id) const;
  Result<int64_t> SetStreamKeyRecord(const Context& ctx, const SetStreamKeyRecordParams& arg) const;
  Result<int64_t> SetStreamKeyProfile(const Context& ctx, const SetStreamKeyProfileParams& arg) const;
  Result<LiveStream> CreateLiveStream(const Context& ctx, const CreateLiveStreamParams& arg) const;
  Status EndLiveStream(const Context& ctx, Uuid id) const;
  Result<std::vector<LiveStream>> ListLiveStreams(const Context& ctx, const ListLiveStreamsParams& arg) const;
  Status SetLiveStreamIngestNode(const Context& ctx, const SetLiveStreamIngestNodeParams& arg) const;
  // Works on a whole node in one call, so a heartbeat need not loop over the streams that
  // ListLiveStreamsOfNode returns.
  Result<int64_t> TouchLiveStreamsOfNode(const Context& ctx, const std::string& ingest_node) const;
  Result<std::vector<NodeLiveStream>> ListLiveStreamsOfNode(const Context& ctx, const std::string& ingest_node) const;
  // Unlike EndLiveStream, it takes a parameter struct and reports a count.
  Result<int64_t> EndLiveStreamAt(const Context& ctx, const EndLiveStreamAtParams& arg) const;
  Status UpsertLiveKey(const Context& ctx, const UpsertLiveKeyParams& arg) const;
  Result<GetLiveKeyRow> GetLiveKey(const Context& ctx, const GetLiveKeyParams& arg) const;
};

}  // namespace vostrel::store
