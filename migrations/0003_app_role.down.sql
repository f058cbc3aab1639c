-- The role itself stays: it may predate this migration and carries the installation's password.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE USAGE, SELECT ON SEQUENCES FROM vostrel_app;
    ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE SELECT, INSERT, UPDATE, DELETE ON TABLES FROM vostrel_app;
    REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM vostrel_app;
    REVOKE ALL ON ALL TABLES IN SCHEMA public FROM vostrel_app;
    REVOKE USAGE ON SCHEMA public FROM vostrel_app;
  END IF;
END $$;
