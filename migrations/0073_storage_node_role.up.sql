ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS role text NOT NULL DEFAULT 'combo';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'storage_nodes_role_check'
                 AND conrelid = 'public.storage_nodes'::regclass) THEN
    ALTER TABLE storage_nodes ADD CONSTRAINT storage_nodes_role_check CHECK (role IN ('combo', 'stream', 'store'));
  END IF;
END $$;
