DROP INDEX IF EXISTS idx_tenants_created;
DROP INDEX IF EXISTS idx_usage_records_metric_time;
DROP INDEX IF EXISTS idx_playback_events_created;
