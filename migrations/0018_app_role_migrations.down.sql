DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app')
     AND to_regclass('public.schema_migrations') IS NOT NULL THEN
    REVOKE SELECT, INSERT, UPDATE, DELETE, TRUNCATE ON public.schema_migrations FROM vostrel_app;
  END IF;
END $$;
