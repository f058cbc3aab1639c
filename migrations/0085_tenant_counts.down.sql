DO $$
DECLARE
  tbl text;
  op text;
BEGIN
  FOREACH tbl IN ARRAY ARRAY['assets', 'stream_videos', 'jobs', 'rendition_outputs'] LOOP
    FOREACH op IN ARRAY ARRAY['insert', 'update', 'delete'] LOOP
      EXECUTE format('DROP TRIGGER IF EXISTS tenant_counts_%s ON %I', op, tbl);
    END LOOP;
  END LOOP;
END $$;
DROP FUNCTION IF EXISTS tenant_counts_apply();
DROP TABLE IF EXISTS tenant_counts;
