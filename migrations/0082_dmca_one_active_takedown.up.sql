-- At most one active takedown per asset: two operators acting at once can no
-- longer leave two records, one of which a revert would leave behind. Older
-- duplicates (the asset stays off either way) are closed first.
UPDATE dmca_takedowns d
SET status = 'reverted', reverted_at = now()
WHERE d.status = 'active'
  AND EXISTS (SELECT 1 FROM dmca_takedowns n
              WHERE n.asset_id = d.asset_id AND n.status = 'active'
                AND (n.created_at, n.id) > (d.created_at, d.id));
CREATE UNIQUE INDEX IF NOT EXISTS idx_dmca_takedowns_one_active ON dmca_takedowns (asset_id) WHERE status = 'active';
