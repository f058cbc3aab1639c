DROP TABLE IF EXISTS storage_migrations;
