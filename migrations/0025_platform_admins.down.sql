DROP TABLE IF EXISTS platform_admins;
