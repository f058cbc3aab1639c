-- A support message comes from the tenant or from the platform's staff;
-- anything else is refused at the table. NOT VALID: new rows are checked,
-- rows written before (the application never wrote another sender) stay.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'support_messages_sender_check') THEN
    ALTER TABLE support_messages ADD CONSTRAINT support_messages_sender_check CHECK (sender IN ('tenant', 'admin')) NOT VALID;
  END IF;
END $$;
