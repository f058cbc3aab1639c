ALTER TABLE rendition_outputs DROP COLUMN IF EXISTS codec;
ALTER TABLE encoding_profiles DROP COLUMN IF EXISTS per_title;
DROP TABLE IF EXISTS tenant_allowed_codecs;
