-- Per-tenant counts the operator reports add up instead of reading every
-- asset, video and job: kind 'asset' (n assets, bytes their source sizes),
-- 'video' and 'job' (n per status, the key), 'rendition' (bytes of the
-- outputs). Statement triggers keep them in the writing transaction, so they
-- are exact at every commit. Rows are added up in key order, so two
-- transactions touching the same rows lock them in the same order. No
-- foreign key: a tenant's cascading delete brings its counts to zero through
-- the same triggers.
CREATE TABLE IF NOT EXISTS tenant_counts (
  tenant_id uuid NOT NULL,
  kind text NOT NULL,
  key text NOT NULL,
  n bigint NOT NULL,
  bytes bigint NOT NULL,
  PRIMARY KEY (tenant_id, kind, key)
);
ALTER TABLE tenant_counts ENABLE ROW LEVEL SECURITY;
ALTER TABLE tenant_counts FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_tenant_counts ON tenant_counts;
CREATE POLICY tenant_isolation_tenant_counts ON tenant_counts FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON tenant_counts TO vostrel_app;
  END IF;
END $$;

-- Arguments: the kind, the key expression over a row, the bytes expression.
CREATE OR REPLACE FUNCTION tenant_counts_apply() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  parts text[] := '{}';
BEGIN
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    parts := parts || format('SELECT tenant_id, %s AS key, 1 AS n, %s AS b FROM new_rows', TG_ARGV[1], TG_ARGV[2]);
  END IF;
  IF TG_OP IN ('DELETE', 'UPDATE') THEN
    parts := parts || format('SELECT tenant_id, %s AS key, -1 AS n, -(%s) AS b FROM old_rows', TG_ARGV[1], TG_ARGV[2]);
  END IF;
  EXECUTE format($q$
    INSERT INTO tenant_counts AS c (tenant_id, kind, key, n, bytes)
    SELECT tenant_id, %L, key, sum(n), sum(b) FROM (%s) d
    GROUP BY tenant_id, key
    HAVING sum(n) <> 0 OR sum(b) <> 0
    ORDER BY tenant_id, key
    ON CONFLICT (tenant_id, kind, key) DO UPDATE SET n = c.n + excluded.n, bytes = c.bytes + excluded.bytes$q$,
    TG_ARGV[0], array_to_string(parts, ' UNION ALL '));
  RETURN NULL;
END $$;

DO $$
DECLARE
  t record;
  op text;
BEGIN
  FOR t IN SELECT * FROM (VALUES
      ('assets', 'asset', '''''', 'coalesce(size_bytes, 0)'),
      ('stream_videos', 'video', 'status', '0'),
      ('jobs', 'job', 'status', '0'),
      ('rendition_outputs', 'rendition', '''''', 'bytes')) AS v(tbl, kind, key, bytes) LOOP
    FOREACH op IN ARRAY ARRAY['insert', 'update', 'delete'] LOOP
      EXECUTE format('DROP TRIGGER IF EXISTS tenant_counts_%s ON %I', op, t.tbl);
      EXECUTE format('CREATE TRIGGER tenant_counts_%s AFTER %s ON %I REFERENCING %s '
                     'FOR EACH STATEMENT EXECUTE FUNCTION tenant_counts_apply(%L, %L, %L)',
                     op, upper(op), t.tbl,
                     CASE op WHEN 'insert' THEN 'NEW TABLE AS new_rows'
                             WHEN 'delete' THEN 'OLD TABLE AS old_rows'
                             ELSE 'OLD TABLE AS old_rows NEW TABLE AS new_rows' END,
                     t.kind, t.key, t.bytes);
    END LOOP;
  END LOOP;
END $$;

-- The counts of the rows there are.
INSERT INTO tenant_counts (tenant_id, kind, key, n, bytes)
SELECT tenant_id, 'asset', '', count(*), coalesce(sum(size_bytes), 0) FROM assets GROUP BY tenant_id
UNION ALL
SELECT tenant_id, 'video', status, count(*), 0 FROM stream_videos GROUP BY tenant_id, status
UNION ALL
SELECT tenant_id, 'job', status, count(*), 0 FROM jobs GROUP BY tenant_id, status
UNION ALL
SELECT tenant_id, 'rendition', '', count(*), coalesce(sum(bytes), 0) FROM rendition_outputs GROUP BY tenant_id
ON CONFLICT (tenant_id, kind, key) DO NOTHING;
