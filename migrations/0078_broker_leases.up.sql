-- Leases of jobs that remote workers claimed through the broker. Kept in the
-- database so that an API restarted while a job runs still takes the
-- claiming worker's reports. The content key and IV handed out at claim wait
-- here, sealed like every secret column, until the job is finalised: the
-- asset keeps serving its current key until then.
CREATE TABLE IF NOT EXISTS broker_leases (
  job_id uuid PRIMARY KEY,
  entry_id text NOT NULL,
  node_id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  asset_id uuid NOT NULL,
  key_hex text NOT NULL,
  iv_hex text NOT NULL,
  active_at timestamptz NOT NULL DEFAULT now()
);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON broker_leases TO vostrel_app;
  END IF;
END $$;
