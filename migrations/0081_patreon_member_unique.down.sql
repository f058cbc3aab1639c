DROP INDEX IF EXISTS uq_patreon_links_member;
CREATE INDEX IF NOT EXISTS idx_patreon_links_member ON patreon_links (patreon_member_id) WHERE patreon_member_id <> '';
