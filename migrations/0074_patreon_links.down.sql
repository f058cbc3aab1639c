DROP TABLE IF EXISTS patreon_links;
