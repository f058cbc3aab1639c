DROP INDEX IF EXISTS idx_dmca_takedowns_one_active;
