ALTER TABLE plan_catalog DROP CONSTRAINT IF EXISTS plan_catalog_kind_check;
ALTER TABLE plan_catalog DROP COLUMN IF EXISTS kind;
