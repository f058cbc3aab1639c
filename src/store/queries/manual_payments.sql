-- Manual payment requests and Patreon links (both platform-relaxed).
-- access_token and refresh_token of patreon_links hold ciphertext: the query
-- layer seals them on write and opens them on read.

-- name: CreatePaymentRequest :one
INSERT INTO payment_requests (tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, txn_claimed)
VALUES ($1, $2, $3, $4, $5, $6, $7, $5 <> '')
RETURNING id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
          decided_at, created_at;

-- name: ListPaymentRequests :many
SELECT id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
       decided_at, created_at
FROM payment_requests
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;

-- name: GetPaymentRequest :one
SELECT id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
       decided_at, created_at
FROM payment_requests
WHERE id = $1 AND tenant_id = $2;

-- name: GetPaymentRequestByID :one
SELECT id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
       decided_at, created_at
FROM payment_requests
WHERE id = $1;

-- name: DecidePaymentRequest :one
UPDATE payment_requests
SET status = $3, decided_by = $4, decided_at = now(), txn_claimed = txn_claimed AND $3 <> 'rejected'
WHERE id = $1 AND tenant_id = $2 AND status = 'pending'
RETURNING id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
          decided_at, created_at;

-- name: ListPendingPaymentRequests :many
SELECT id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
       decided_at, created_at
FROM payment_requests
WHERE tenant_id = $1 AND status = 'pending'
ORDER BY created_at ASC;

-- name: ListAllPaymentRequests :many
SELECT p.id, p.tenant_id, p.requested_plan, p.method, p.sender_number, p.txn_id, p.amount, p.currency, p.status,
       p.decided_by, p.decided_at, p.created_at, t.name AS tenant_name, t.slug AS tenant_slug
FROM payment_requests p
JOIN tenants t ON t.id = p.tenant_id
ORDER BY (p.status = 'pending') DESC, p.created_at DESC
LIMIT $1 OFFSET $2;

-- name: UpsertPatreonLink :one
INSERT INTO patreon_links (tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status,
                           access_token, refresh_token, token_expires_at, last_synced_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now(), now())
ON CONFLICT (tenant_id) DO UPDATE
SET patreon_user_id = EXCLUDED.patreon_user_id,
    patreon_member_id = EXCLUDED.patreon_member_id,
    tier_id = EXCLUDED.tier_id,
    tier_title = EXCLUDED.tier_title,
    patron_status = EXCLUDED.patron_status,
    access_token = EXCLUDED.access_token,
    refresh_token = EXCLUDED.refresh_token,
    token_expires_at = EXCLUDED.token_expires_at,
    last_synced_at = now(),
    updated_at = now()
RETURNING tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
          refresh_token, token_expires_at, last_synced_at, created_at, updated_at;

-- name: GetPatreonLink :one
SELECT tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
       refresh_token, token_expires_at, last_synced_at, created_at, updated_at
FROM patreon_links
WHERE tenant_id = $1;

-- name: GetPatreonLinkByUser :one
-- An empty id names no account: it must not match the links that lack one.
SELECT tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
       refresh_token, token_expires_at, last_synced_at, created_at, updated_at
FROM patreon_links
WHERE patreon_user_id = $1 AND patreon_user_id <> '';

-- name: GetPatreonLinkByMember :one
SELECT tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
       refresh_token, token_expires_at, last_synced_at, created_at, updated_at
FROM patreon_links
WHERE patreon_member_id = $1 AND patreon_member_id <> ''
ORDER BY updated_at DESC
LIMIT 1;

-- name: SetPatreonTier :exec
UPDATE patreon_links
SET tier_id = $2, tier_title = $3, patron_status = $4, last_synced_at = now(), updated_at = now()
WHERE patreon_user_id = $1 AND patreon_user_id <> '';

-- name: DeletePatreonLink :exec
DELETE FROM patreon_links WHERE tenant_id = $1;
