-- The last time step of a two-factor code each account signed in with or
-- confirmed: a code is taken once, never again within its step.
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_last_step bigint;
ALTER TABLE platform_admins ADD COLUMN IF NOT EXISTS totp_last_step bigint;

-- A transfer reference pays once per payment method: the request that claims
-- it (any status but rejected) holds it, and a rejection gives it back. Of
-- earlier requests only the first of each reference claims it.
ALTER TABLE payment_requests ADD COLUMN IF NOT EXISTS txn_claimed boolean NOT NULL DEFAULT false;
SELECT set_config('app.current_tenant', '', true);  -- the platform path: every tenant's rows
UPDATE payment_requests SET txn_claimed = true
WHERE id IN (SELECT DISTINCT ON (method, txn_id) id FROM payment_requests
             WHERE status <> 'rejected' AND txn_id <> '' ORDER BY method, txn_id, created_at, id);
CREATE UNIQUE INDEX IF NOT EXISTS payment_requests_txn_claim ON payment_requests (method, txn_id) WHERE txn_claimed;
