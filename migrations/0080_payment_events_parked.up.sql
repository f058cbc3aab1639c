-- Gateway events that arrived before the subscription they name was linked
-- keep their type, reference and period end on their dedupe record until the
-- subscription's creation event links the reference and applies them.
ALTER TABLE webhook_events
  ADD COLUMN IF NOT EXISTS parked_type text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS parked_sub_ref text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS parked_period_end timestamptz;
CREATE INDEX IF NOT EXISTS idx_webhook_events_parked ON webhook_events (gateway, parked_sub_ref)
  WHERE parked_type <> '';
