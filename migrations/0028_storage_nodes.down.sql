ALTER TABLE live_streams DROP COLUMN IF EXISTS storage_node_id;
ALTER TABLE assets DROP COLUMN IF EXISTS storage_node_id;
DROP TABLE IF EXISTS platform_ca;
DROP TABLE IF EXISTS tenant_storage_pin;
DROP TABLE IF EXISTS platform_settings;
DROP TABLE IF EXISTS storage_nodes;
