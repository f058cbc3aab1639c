-- One link per Patreon member, as there is one per Patreon user. Older
-- duplicates (from links made while the user lookup failed) lose the member id.
UPDATE patreon_links p
SET patreon_member_id = ''
WHERE patreon_member_id <> ''
  AND EXISTS (SELECT 1 FROM patreon_links n
              WHERE n.patreon_member_id = p.patreon_member_id
                AND (n.updated_at, n.tenant_id) > (p.updated_at, p.tenant_id));
DROP INDEX IF EXISTS idx_patreon_links_member;
CREATE UNIQUE INDEX IF NOT EXISTS uq_patreon_links_member ON patreon_links (patreon_member_id) WHERE patreon_member_id <> '';
