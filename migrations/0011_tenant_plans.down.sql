DROP TABLE IF EXISTS tenant_plans;
