#include "store/queries.h"

namespace vostrel::store {

Result<Subtitle> Queries::CreateSubtitle(const Context& ctx, const CreateSubtitleParams& arg) const {
  return one<Subtitle>(ctx, "CreateSubtitle", arg);
}
Result<std::vector<Subtitle>> Queries::ListSubtitles(const Context& ctx, const ListSubtitlesParams& arg) const {
  return many<Subtitle>(ctx, "ListSubtitles", arg);
}
Result<Subtitle> Queries::GetSubtitle(const Context& ctx, const GetSubtitleParams& arg) const {
  return one<Subtitle>(ctx, "GetSubtitle", arg);
}
Result<int64_t> Queries::DeleteSubtitle(const Context& ctx, const DeleteSubtitleParams& arg) const {
  return execrows(ctx, "DeleteSubtitle", arg);
}
Result<AssetAudioTrack> Queries::CreateAssetAudioTrack(const Context& ctx, const CreateAssetAudioTrackParams& arg) const {
  return one<AssetAudioTrack>(ctx, "CreateAssetAudioTrack", arg);
}
Result<std::vector<AssetAudioTrack>> Queries::ListAssetAudioTracks(const Context& ctx, const ListAssetAudioTracksParams& arg) const {
  return many<AssetAudioTrack>(ctx, "ListAssetAudioTracks", arg);
}
Status Queries::DeleteAssetAudioTracks(const Context& ctx, const DeleteAssetAudioTracksParams& arg) const {
  return exec(ctx, "DeleteAssetAudioTracks", arg);
}
Result<UploadedAudioTrack> Queries::CreateUploadedAudioTrack(const Context& ctx, const CreateUploadedAudioTrackParams& arg) const {
  return one<UploadedAudioTrack>(ctx, "CreateUploadedAudioTrack", arg);
}
Result<UploadedAudioTrack> Queries::GetUploadedAudioTrack(const Context& ctx, const GetUploadedAudioTrackParams& arg) const {
  return one<UploadedAudioTrack>(ctx, "GetUploadedAudioTrack", arg);
}
Result<std::vector<UploadedAudioTrack>> Queries::ListUploadedAudioTracks(const Context& ctx, const ListUploadedAudioTracksParams& arg) const {
  return many<UploadedAudioTrack>(ctx, "ListUploadedAudioTracks", arg);
}
Status Queries::SetUploadedAudioTrackStatus(const Context& ctx, const SetUploadedAudioTrackStatusParams& arg) const {
  return exec(ctx, "SetUploadedAudioTrackStatus", arg);
}
Status Queries::DeleteUploadedAudioTrack(const Context& ctx, const DeleteUploadedAudioTrackParams& arg) const {
  return exec(ctx, "DeleteUploadedAudioTrack", arg);
}
Result<std::vector<UploadedAudioTrack>> Queries::ListReadyUploadedAudioTracks(const Context& ctx, Uuid tenant_id, Uuid asset_id) const {
  return many<UploadedAudioTrack>(ctx, "ListReadyUploadedAudioTracks", tenant_id, asset_id);
}

}  // namespace vostrel::store
