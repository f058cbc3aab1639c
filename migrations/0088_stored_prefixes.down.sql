DROP TABLE IF EXISTS stored_prefixes;
