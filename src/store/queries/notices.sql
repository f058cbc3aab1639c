-- Notifications, changelogs and About sections (platform tables, no
-- row-level security). A notification is visible while active, its audience
-- admits the reader and now() lies inside its window (both ends inclusive);
-- visible lists put 'critical' first, then 'warn', then the rest, newest first.

-- name: ListPublicNotifications :many
SELECT id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at
FROM notifications
WHERE active
  AND audience IN ('guests', 'all')
  AND (starts_at IS NULL OR starts_at <= now())
  AND (ends_at IS NULL OR ends_at >= now())
ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'warn' THEN 1 ELSE 2 END, created_at DESC;

-- name: ListTenantNotifications :many
SELECT n.id, n.severity, n.audience, n.title, n.body, n.active, n.starts_at, n.ends_at, n.created_at, n.updated_at
FROM notifications n
WHERE n.active
  AND n.audience IN ('tenants', 'all')
  AND (n.starts_at IS NULL OR n.starts_at <= now())
  AND (n.ends_at IS NULL OR n.ends_at >= now())
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = $1)
ORDER BY CASE n.severity WHEN 'critical' THEN 0 WHEN 'warn' THEN 1 ELSE 2 END, n.created_at DESC;

-- name: ListTenantNotificationsInbox :many
SELECT n.id, n.severity, n.audience, n.title, n.body, n.active, n.starts_at, n.ends_at, n.created_at, n.updated_at,
       EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = $1) AS dismissed
FROM notifications n
WHERE n.active
  AND n.audience IN ('tenants', 'all')
  AND (n.starts_at IS NULL OR n.starts_at <= now())
  AND (n.ends_at IS NULL OR n.ends_at >= now())
ORDER BY CASE n.severity WHEN 'critical' THEN 0 WHEN 'warn' THEN 1 ELSE 2 END, n.created_at DESC;

-- name: ListAllNotifications :many
SELECT id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at
FROM notifications
ORDER BY created_at DESC;

-- name: GetNotification :one
SELECT id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at
FROM notifications
WHERE id = $1;

-- name: CreateNotification :one
INSERT INTO notifications (severity, audience, title, body, active, starts_at, ends_at)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at;

-- name: UpdateNotification :one
UPDATE notifications
SET severity = $2, audience = $3, title = $4, body = $5, active = $6, starts_at = $7, ends_at = $8,
    updated_at = now()
WHERE id = $1
RETURNING id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at;

-- name: DeleteNotification :execrows
DELETE FROM notifications WHERE id = $1;

-- name: DismissNotification :exec
INSERT INTO notification_dismissals (notification_id, user_id)
VALUES ($1, $2)
ON CONFLICT (notification_id, user_id) DO NOTHING;

-- name: RestoreNotification :execrows
DELETE FROM notification_dismissals WHERE notification_id = $1 AND user_id = $2;

-- name: ListChangelogs :many
SELECT id, version, title, body, published, created_at, updated_at
FROM changelogs
ORDER BY created_at DESC;

-- name: ListPublishedChangelogs :many
SELECT id, version, title, body, published, created_at, updated_at
FROM changelogs
WHERE published
ORDER BY created_at DESC;

-- name: CreateChangelog :one
INSERT INTO changelogs (version, title, body, published)
VALUES ($1, $2, $3, $4)
RETURNING id, version, title, body, published, created_at, updated_at;

-- name: UpdateChangelog :one
UPDATE changelogs
SET version = $2, title = $3, body = $4, published = $5, updated_at = now()
WHERE id = $1
RETURNING id, version, title, body, published, created_at, updated_at;

-- name: DeleteChangelog :execrows
DELETE FROM changelogs WHERE id = $1;

-- name: ListAboutSections :many
SELECT id, position, slug, title, body, active, created_at, updated_at
FROM about_sections
ORDER BY position, created_at;

-- name: ListActiveAboutSections :many
SELECT id, position, slug, title, body, active, created_at, updated_at
FROM about_sections
WHERE active
ORDER BY position, created_at;

-- name: GetAboutSection :one
SELECT id, position, slug, title, body, active, created_at, updated_at
FROM about_sections
WHERE id = $1;

-- name: CreateAboutSection :one
INSERT INTO about_sections (position, slug, title, body)
VALUES ($1, $2, $3, $4)
RETURNING id, position, slug, title, body, active, created_at, updated_at;

-- name: UpdateAboutSection :one
UPDATE about_sections
SET slug = $2, title = $3, body = $4, updated_at = now()
WHERE id = $1
RETURNING id, position, slug, title, body, active, created_at, updated_at;

-- name: SetAboutSectionActive :one
UPDATE about_sections
SET active = $2, updated_at = now()
WHERE id = $1
RETURNING id, position, slug, title, body, active, created_at, updated_at;

-- name: DeleteAboutSection :execrows
DELETE FROM about_sections WHERE id = $1;

-- name: SetAboutSectionPosition :exec
UPDATE about_sections SET position = $2, updated_at = now() WHERE id = $1;
