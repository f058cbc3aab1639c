ALTER TABLE tenants DROP COLUMN IF EXISTS capabilities;
