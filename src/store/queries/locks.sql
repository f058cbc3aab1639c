-- Transaction-level advisory locks, released at commit or rollback.

-- name: LockForTx :exec
SELECT pg_advisory_xact_lock(hashtextextended($1, 0));
