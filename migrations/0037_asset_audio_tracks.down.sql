DROP TABLE IF EXISTS asset_audio_tracks;
