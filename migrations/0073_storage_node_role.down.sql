ALTER TABLE storage_nodes DROP CONSTRAINT IF EXISTS storage_nodes_role_check;
ALTER TABLE storage_nodes DROP COLUMN IF EXISTS role;
