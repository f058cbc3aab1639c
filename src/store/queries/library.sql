-- The tenant's library page: both asset kinds in one paged list.

-- name: ListLibrary :many
SELECT a.id, a.name, a.asset_type, a.size_bytes, a.folder_id, a.enabled, a.created_at, a.slug,
       v.status AS stream_status, v.duration_secs, f.download_count, f.view_count, f.content_type,
       EXISTS (SELECT 1 FROM rendition_outputs r WHERE r.tenant_id = a.tenant_id AND r.asset_id = a.id) AS has_output,
       (SELECT j.status FROM jobs j
        WHERE j.tenant_id = a.tenant_id AND j.asset_id = a.id
        ORDER BY j.created_at DESC
        LIMIT 1) AS last_job_status
FROM assets a
LEFT JOIN stream_videos v ON v.asset_id = a.id
LEFT JOIN store_files f ON f.asset_id = a.id
WHERE a.tenant_id = $1
  AND a.parent_asset_id IS NULL
  AND ($2 = '' OR a.asset_type = $2)
  AND ($3::uuid IS NULL OR a.folder_id = $3)
  AND (NOT $6::boolean OR (a.enabled AND (f.expires_at IS NULL OR f.expires_at > now())))
ORDER BY a.created_at DESC
LIMIT $4 OFFSET $5;
