ALTER TABLE support_messages DROP CONSTRAINT IF EXISTS support_messages_sender_check;
