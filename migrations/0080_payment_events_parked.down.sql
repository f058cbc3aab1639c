DROP INDEX IF EXISTS idx_webhook_events_parked;
ALTER TABLE webhook_events
  DROP COLUMN IF EXISTS parked_type,
  DROP COLUMN IF EXISTS parked_sub_ref,
  DROP COLUMN IF EXISTS parked_period_end;
