ALTER TABLE about_sections DROP COLUMN IF EXISTS active;
