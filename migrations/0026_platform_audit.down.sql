DROP TABLE IF EXISTS platform_audit_events;
