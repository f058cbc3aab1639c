ALTER TABLE stream_keys ADD COLUMN IF NOT EXISTS record boolean NOT NULL DEFAULT false;
