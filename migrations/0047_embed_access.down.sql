ALTER TABLE tenants DROP COLUMN IF EXISTS embed_domains;
ALTER TABLE tenants DROP COLUMN IF EXISTS embed_enabled;
