DROP TABLE IF EXISTS support_messages;
