ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS serve_mode text NOT NULL DEFAULT 'proxy';
ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS public_url text NOT NULL DEFAULT '';
ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS cdn_url text NOT NULL DEFAULT '';
ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS read_token_pub text NOT NULL DEFAULT '';
ALTER TABLE storage_nodes ADD COLUMN IF NOT EXISTS read_token_key text NOT NULL DEFAULT '';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'storage_nodes_serve_mode_chk'
                 AND conrelid = 'public.storage_nodes'::regclass) THEN
    ALTER TABLE storage_nodes ADD CONSTRAINT storage_nodes_serve_mode_chk CHECK (serve_mode IN ('proxy', 'token', 'presigned', 'cdn'));
  END IF;
END $$;
