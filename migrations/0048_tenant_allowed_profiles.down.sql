DROP TABLE IF EXISTS tenant_allowed_profiles;
