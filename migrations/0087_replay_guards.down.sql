DROP INDEX IF EXISTS payment_requests_txn_claim;
ALTER TABLE payment_requests DROP COLUMN IF EXISTS txn_claimed;
ALTER TABLE platform_admins DROP COLUMN IF EXISTS totp_last_step;
ALTER TABLE users DROP COLUMN IF EXISTS totp_last_step;
