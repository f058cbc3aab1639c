ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS store_storage_bytes bigint NOT NULL DEFAULT 0;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS store_transfer_bytes bigint NOT NULL DEFAULT 0;
