-- The operator reports read date windows across every tenant: playback
-- events by time (carrying the columns the reports group by, so a window is
-- one index range), platform-wide egress by metric and time, and tenants by
-- signup time.
CREATE INDEX IF NOT EXISTS idx_playback_events_created ON playback_events (created_at)
  INCLUDE (tenant_id, session_id, watched, country, device);
CREATE INDEX IF NOT EXISTS idx_usage_records_metric_time ON usage_records (metric, created_at) INCLUDE (quantity);
CREATE INDEX IF NOT EXISTS idx_tenants_created ON tenants (created_at);
