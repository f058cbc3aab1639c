DROP INDEX IF EXISTS uq_patreon_links_user;
