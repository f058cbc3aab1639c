ALTER TABLE jobs DROP COLUMN IF EXISTS audio_track_id;
DROP TABLE IF EXISTS uploaded_audio_tracks;
