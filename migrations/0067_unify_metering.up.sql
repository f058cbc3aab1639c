ALTER TABLE plan_catalog DROP COLUMN IF EXISTS store_storage_bytes;
ALTER TABLE plan_catalog DROP COLUMN IF EXISTS store_transfer_bytes;
