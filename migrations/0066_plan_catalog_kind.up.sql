ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS kind text NOT NULL DEFAULT 'store';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'plan_catalog_kind_check'
                 AND conrelid = 'public.plan_catalog'::regclass) THEN
    ALTER TABLE plan_catalog ADD CONSTRAINT plan_catalog_kind_check CHECK (kind IN ('store', 'stream', 'combo'));
  END IF;
END $$;
