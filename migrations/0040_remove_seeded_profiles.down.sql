-- Only one system profile may be the default: the seed takes the flag only when it is free.
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Adaptive (full)', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}, {"name": "720p", "height": 720, "video_bitrate": "2800k", "audio_bitrate": "128k"}, {"name": "1080p", "height": 1080, "video_bitrate": "5000k", "audio_bitrate": "192k"}]'::jsonb, NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND is_default)
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Adaptive (full)');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Up to 720p', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}, {"name": "720p", "height": 720, "video_bitrate": "2800k", "audio_bitrate": "128k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Up to 720p');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Up to 480p', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Up to 480p');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Low (360p)', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Low (360p)');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Passthrough', 'passthrough', '[]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Passthrough');
