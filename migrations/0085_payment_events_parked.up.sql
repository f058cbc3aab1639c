-- Gateway events that arrived before the subscription they name was linked:
-- kept here (their ids already recorded in webhook_events) and applied when
-- the subscription's creation event links the reference.
CREATE TABLE IF NOT EXISTS payment_events_parked (
  gateway text NOT NULL,
  event_id text NOT NULL,
  type text NOT NULL,
  sub_ref text NOT NULL,
  period_end timestamptz,
  received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (gateway, event_id)
);
CREATE INDEX IF NOT EXISTS idx_payment_events_parked_ref ON payment_events_parked (gateway, sub_ref);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON payment_events_parked TO vostrel_app;
  END IF;
END $$;
