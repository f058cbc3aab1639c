-- Invoices and subscriptions (platform-relaxed), gateway references and
-- processed gateway events (platform tables).

-- name: CreateInvoice :one
INSERT INTO invoices (tenant_id, plan, amount_cents, currency, gateway)
VALUES ($1, $2, $3, $4, $5)
RETURNING id, tenant_id, plan, amount_cents, currency, gateway, gateway_ref, status, created_at, paid_at;

-- name: SetInvoiceRef :exec
UPDATE invoices SET gateway_ref = $2 WHERE id = $1 AND tenant_id = $3;

-- name: ListInvoices :many
SELECT id, tenant_id, plan, amount_cents, currency, gateway, gateway_ref, status, created_at, paid_at
FROM invoices
WHERE tenant_id = $1
ORDER BY created_at DESC;

-- name: GetInvoiceForUpdate :one
SELECT id, tenant_id, plan, amount_cents, currency, gateway, gateway_ref, status, created_at, paid_at
FROM invoices
WHERE id = $1 AND tenant_id = $2
FOR UPDATE;

-- name: MarkInvoicePaid :exec
UPDATE invoices SET status = 'paid', paid_at = now() WHERE id = $1 AND tenant_id = $2 AND status = 'pending';

-- name: MarkInvoiceFailed :exec
UPDATE invoices SET status = 'failed' WHERE id = $1 AND tenant_id = $2 AND status = 'pending';

-- name: CreateInvoiceRef :exec
INSERT INTO invoice_refs (gateway, gateway_ref, tenant_id, invoice_id)
VALUES ($1, $2, $3, $4)
ON CONFLICT (gateway, gateway_ref) DO NOTHING;

-- name: GetInvoiceRef :one
SELECT gateway, gateway_ref, tenant_id, invoice_id
FROM invoice_refs
WHERE gateway = $1 AND gateway_ref = $2;

-- name: UpsertSubscription :one
INSERT INTO subscriptions (tenant_id, plan, gateway)
VALUES ($1, $2, $3)
ON CONFLICT (tenant_id) DO UPDATE
SET plan = EXCLUDED.plan,
    gateway = EXCLUDED.gateway,
    status = 'pending',
    gateway_ref = '',
    cancel_at_period_end = false,
    current_period_end = NULL,
    updated_at = now()
RETURNING id, tenant_id, plan, gateway, gateway_ref, status, current_period_end, cancel_at_period_end, created_at,
          updated_at;

-- name: GetSubscriptionByTenant :one
SELECT id, tenant_id, plan, gateway, gateway_ref, status, current_period_end, cancel_at_period_end, created_at,
       updated_at
FROM subscriptions
WHERE tenant_id = $1;

-- name: GetSubscriptionForUpdate :one
SELECT id, tenant_id, plan, gateway, gateway_ref, status, current_period_end, cancel_at_period_end, created_at,
       updated_at
FROM subscriptions
WHERE id = $1 AND tenant_id = $2
FOR UPDATE;

-- name: SetSubscriptionRef :exec
UPDATE subscriptions SET gateway_ref = $2, updated_at = now() WHERE id = $1 AND tenant_id = $3;

-- name: SetSubscriptionStatus :exec
UPDATE subscriptions
SET status = $2, current_period_end = $3, updated_at = now()
WHERE id = $1 AND tenant_id = $4;

-- name: SetSubscriptionCanceling :exec
UPDATE subscriptions
SET status = 'canceling', cancel_at_period_end = true, updated_at = now()
WHERE id = $1 AND tenant_id = $2;

-- name: CreateSubscriptionRef :exec
INSERT INTO subscription_refs (gateway, gateway_ref, tenant_id, subscription_id)
VALUES ($1, $2, $3, $4)
ON CONFLICT (gateway, gateway_ref) DO NOTHING;

-- name: GetSubscriptionRef :one
SELECT gateway, gateway_ref, tenant_id, subscription_id
FROM subscription_refs
WHERE gateway = $1 AND gateway_ref = $2;

-- name: RecordWebhookEvent :execrows
INSERT INTO webhook_events (gateway, event_id)
VALUES ($1, $2)
ON CONFLICT (gateway, event_id) DO NOTHING;
