CREATE TABLE IF NOT EXISTS plan_catalog (
  name text PRIMARY KEY,
  label text NOT NULL DEFAULT '',
  transcode_seconds bigint NOT NULL DEFAULT 0,
  egress_bytes bigint NOT NULL DEFAULT 0,
  storage_bytes bigint NOT NULL DEFAULT 0,
  price_cents bigint NOT NULL DEFAULT 0,
  sort_order integer NOT NULL DEFAULT 0,
  archived boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
INSERT INTO plan_catalog (name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order)
VALUES ('free', 'Free', 3600, 10737418240, 5368709120, 0, 0)
ON CONFLICT (name) DO NOTHING;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON plan_catalog TO vostrel_app;
  END IF;
END $$;
DROP POLICY IF EXISTS tenant_isolation_tenant_plans ON tenant_plans;
CREATE POLICY tenant_isolation_tenant_plans ON tenant_plans FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid);
