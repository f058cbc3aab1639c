CREATE TABLE IF NOT EXISTS comms_log (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  channel text NOT NULL,
  recipient text NOT NULL DEFAULT '',
  subject text NOT NULL DEFAULT '',
  body text NOT NULL DEFAULT '',
  purpose text NOT NULL DEFAULT '',
  tenant_id uuid,
  user_id uuid,
  status text NOT NULL DEFAULT 'sent',
  error text NOT NULL DEFAULT '',
  provider text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_comms_log_created ON comms_log (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_comms_log_channel ON comms_log (channel, created_at DESC);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT ON comms_log TO vostrel_app;
  END IF;
END $$;
