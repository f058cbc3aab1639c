/*
 * Keeps the extra tracks of an asset in three groups: subtitles, audio tracks of the asset, and
 * audio tracks uploaded separately. An uploaded track is created first and has a status that is
 * updated later, and a dedicated listing picks out the ready ones.
 */
#pragma once
// Queries of tracks.
#include "store/family.h"
#include "store/models/tracks.h"

namespace vostrel::store {

class TracksQueries : public Family<TracksQueries> {
 public:
  Result<Subtitle> CreateSubtitle(const Context& ctx, const CreateSubtitleParams& arg) const;
  Result<std::vector<Subtitle>> ListSubtitles(const Context& ctx, const ListSubtitlesParams& arg) const;
  Result<Subtitle> GetSubtitle(const Context& ctx, const GetSubtitleParams& arg) const;
  // The count tells a deleted subtitle from one that was not there; the audio deletions return
  // just a Status.
  Result<int64_t> DeleteSubtitle(const Context& ctx, const DeleteSubtitleParams& arg) const;
  Result<AssetAudioTrack> CreateAssetAudioTrack(const Context& ctx, const CreateAssetAudioTrackParams& arg) const;
  Result<std::vector<AssetAudioTrack>> ListAssetAudioTracks(const Context& ctx,
                                                            const ListAssetAudioTracksParams& arg) const;
  // Acts on tracks in the plural, so it suits clearing them before a fresh set is written with
  // CreateAssetAudioTrack.
  Status DeleteAssetAudioTracks(const Context& ctx, const DeleteAssetAudioTracksParams& arg) const;
  Result<UploadedAudioTrack> CreateUploadedAudioTrack(const Context& ctx,
                                                      const CreateUploadedAudioTrackParams& arg) const;
  Result<UploadedAudioTrack> GetUploadedAudioTrack(const Context& ctx, const GetUploadedAudioTrackParams& arg) const;
  Result<std::vector<UploadedAudioTrack>> ListUploadedAudioTracks(const Context& ctx,
                                                                  const ListUploadedAudioTracksParams& arg) const;
  Status SetUploadedAudioTrackStatus(const Context& ctx, const SetUploadedAudioTrackStatusParams& arg) const;
  Status DeleteUploadedAudioTrack(const Context& ctx, const DeleteUploadedAudioTrackParams& arg) const;
  // Tenant comes before asset, and both are Uuid, so a swap compiles and looks up the wrong pair.
  // An empty vector means no uploaded track is ready, even if ListUploadedAudioTracks shows some.
  Result<std::vector<UploadedAudioTrack>> ListReadyUploadedAudioTracks(const Context& ctx, Uuid tenant_id,
                                                                       Uuid asset_id) const;
};

}  // namespace vostrel::store
