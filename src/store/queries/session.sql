-- name: CurrentTenantSetting :one
SELECT current_setting('app.current_tenant', true);
