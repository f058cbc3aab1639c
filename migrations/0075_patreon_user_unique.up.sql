CREATE UNIQUE INDEX IF NOT EXISTS uq_patreon_links_user ON patreon_links (patreon_user_id) WHERE patreon_user_id <> '';
