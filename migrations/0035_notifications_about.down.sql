DROP TABLE IF EXISTS about_sections;
DROP TABLE IF EXISTS notification_dismissals;
DROP TABLE IF EXISTS notifications;
