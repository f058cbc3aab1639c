/*
 * Runs the queries for subtitles and for two separate kinds of audio track, each with its own row
 * type. Reads and inserts return rows, while updates and deletes return a Status or a row count.
 * Each method issues one query and touches nothing else, so any file that belongs to a row is the
 * caller's concern.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Subtitle> TracksQueries::CreateSubtitle(const Context& ctx, const CreateSubtitleParams& arg) const {
  return one<Subtitle>(ctx, q::CreateSubtitle, arg);
}
Result<std::vector<Subtitle>> TracksQueries::ListSubtitles(const Context& ctx, const ListSubtitlesParams& arg) const {
  return many<Subtitle>(ctx, q::ListSubtitles, arg);
}
Result<Subtitle> TracksQueries::GetSubtitle(const Context& ctx, const GetSubtitleParams& arg) const {
  return one<Subtitle>(ctx, q::GetSubtitle, arg);
}
// Gives the affected-row count, so the caller can tell a deleted subtitle from one that was not
// there. The two audio deletes below return only a Status.
Result<int64_t> TracksQueries::DeleteSubtitle(const Context& ctx, const DeleteSubtitleParams& arg) const {
  return execrows(ctx, q::DeleteSubtitle, arg);
}
Result<AssetAudioTrack> TracksQueries::CreateAssetAudioTrack(const Context& ctx,
                                                             const CreateAssetAudioTrackParams& arg) const {
  return one<AssetAudioTrack>(ctx, q::CreateAssetAudioTrack, arg);
}
Result<std::vector<AssetAudioTrack>> TracksQueries::ListAssetAudioTracks(const Context& ctx,
                                                                         const ListAssetAudioTracksParams& arg) const {
  return many<AssetAudioTrack>(ctx, q::ListAssetAudioTracks, arg);
}
Status TracksQueries::DeleteAssetAudioTracks(const Context& ctx, const DeleteAssetAudioTracksParams& arg) const {
  return exec(ctx, q::DeleteAssetAudioTracks, arg);
}
// UploadedAudioTrack is a different type from AssetAudioTrack, with its own queries; rows of one
// kind do not show up in the other's list calls.
Result<UploadedAudioTrack> TracksQueries::CreateUploadedAudioTrack(const Context& ctx,
                                                                   const CreateUploadedAudioTrackParams& arg) const {
  return one<UploadedAudioTrack>(ctx, q::CreateUploadedAudioTrack, arg);
}
Result<UploadedAudioTrack> TracksQueries::GetUploadedAudioTrack(const Context& ctx,
                                                                const GetUploadedAudioTrackParams& arg) const {
  return one<UploadedAudioTrack>(ctx, q::GetUploadedAudioTrack, arg);
}
Result<std::vector<UploadedAudioTrack>> TracksQueries::ListUploadedAudioTracks(
    const Context& ctx, const ListUploadedAudioTracksParams& arg) const {
  return many<UploadedAudioTrack>(ctx, q::ListUploadedAudioTracks, arg);
}
// No row comes back, so a caller that needs the updated track has to read it again.
Status TracksQueries::SetUploadedAudioTrackStatus(const Context& ctx,
                                                  const SetUploadedAudioTrackStatusParams& arg) const {
  return exec(ctx, q::SetUploadedAudioTrackStatus, arg);
}
Status TracksQueries::DeleteUploadedAudioTrack(const Context& ctx, const DeleteUploadedAudioTrackParams& arg) const {
  return exec(ctx, q::DeleteUploadedAudioTrack, arg);
}
// Both ids have the same type, so swapping them still compiles. The order, tenant first and then
// asset, must match the order in which the query takes them.
Result<std::vector<UploadedAudioTrack>> TracksQueries::ListReadyUploadedAudioTracks(const Context& ctx, Uuid tenant_id,
                                                                                    Uuid asset_id) const {
  return many<UploadedAudioTrack>(ctx, q::ListReadyUploadedAudioTracks, tenant_id, asset_id);
}

}  // namespace vostrel::store
