ALTER TABLE assets ADD COLUMN IF NOT EXISTS status text NOT NULL DEFAULT 'created'
  CHECK (status IN ('created', 'uploading', 'pulling', 'probing', 'ready', 'failed'));
ALTER TABLE assets ADD COLUMN IF NOT EXISTS source_key text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS error text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS duration_secs double precision;
ALTER TABLE assets ADD COLUMN IF NOT EXISTS width integer;
ALTER TABLE assets ADD COLUMN IF NOT EXISTS height integer;
ALTER TABLE assets ADD COLUMN IF NOT EXISTS video_codec text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS audio_codec text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS metadata jsonb NOT NULL DEFAULT '{}';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS poster_key text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS sprite_key text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS thumbs_vtt_key text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS mp4_key text NOT NULL DEFAULT '';
UPDATE assets a SET status = sv.status, source_key = sv.source_key, error = sv.error, duration_secs = sv.duration_secs, width = sv.width, height = sv.height, video_codec = sv.video_codec, audio_codec = sv.audio_codec, metadata = sv.metadata, poster_key = sv.poster_key, sprite_key = sv.sprite_key, thumbs_vtt_key = sv.thumbs_vtt_key, mp4_key = sv.mp4_key
  FROM stream_videos sv WHERE sv.asset_id = a.id;
CREATE INDEX IF NOT EXISTS idx_assets_tenant_status ON assets (tenant_id, status);
DROP TABLE IF EXISTS store_files;
DROP TABLE IF EXISTS stream_videos;
ALTER TABLE assets DROP CONSTRAINT IF EXISTS assets_asset_type_check;
ALTER TABLE assets DROP COLUMN IF EXISTS asset_type;
