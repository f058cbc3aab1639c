ALTER TABLE tenants ADD COLUMN IF NOT EXISTS capabilities jsonb NOT NULL DEFAULT '{"live": false}';
