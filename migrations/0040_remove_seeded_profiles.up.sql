UPDATE encoding_profiles SET is_default = false WHERE tenant_id IS NULL AND is_default;
DELETE FROM encoding_profiles p
 WHERE p.tenant_id IS NULL
   AND p.name IN ('Adaptive (full)', 'Up to 720p', 'Up to 480p', 'Low (360p)', 'Passthrough')
   AND NOT EXISTS (SELECT 1 FROM tenants t WHERE t.default_profile_id = p.id);
