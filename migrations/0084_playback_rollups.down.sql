DROP TRIGGER IF EXISTS playback_events_queue_rollup ON playback_events;
DROP FUNCTION IF EXISTS playback_events_queue_rollup();
DROP TABLE IF EXISTS playback_days;
DROP TABLE IF EXISTS playback_session_days;
DROP TABLE IF EXISTS playback_dim_days;
DROP TABLE IF EXISTS playback_session_dims;
DROP TABLE IF EXISTS playback_tenant_days;
DROP TABLE IF EXISTS playback_sessions;
DROP TABLE IF EXISTS playback_rollup_pending;
