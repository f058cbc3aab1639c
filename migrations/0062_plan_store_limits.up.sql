ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS store_storage_bytes bigint NOT NULL DEFAULT 0;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS store_transfer_bytes bigint NOT NULL DEFAULT 0;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS over_cap_mode text NOT NULL DEFAULT 'throttle';
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS throttle_bytes_per_sec bigint NOT NULL DEFAULT 1048576;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS store_expiry_days integer NOT NULL DEFAULT 0;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS hotlink_allowed boolean NOT NULL DEFAULT false;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS max_file_size bigint NOT NULL DEFAULT 0;
ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS grab_allowed boolean NOT NULL DEFAULT true;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'plan_catalog_over_cap_mode_check'
                 AND conrelid = 'public.plan_catalog'::regclass) THEN
    ALTER TABLE plan_catalog ADD CONSTRAINT plan_catalog_over_cap_mode_check CHECK (over_cap_mode IN ('throttle', 'block'));
  END IF;
END $$;
