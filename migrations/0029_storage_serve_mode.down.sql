ALTER TABLE storage_nodes DROP CONSTRAINT IF EXISTS storage_nodes_serve_mode_chk;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS read_token_key;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS read_token_pub;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS cdn_url;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS public_url;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS serve_mode;
