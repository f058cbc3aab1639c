ALTER TABLE tenants ADD COLUMN IF NOT EXISTS default_profile_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'tenants_default_profile_id_fkey'
                 AND conrelid = 'public.tenants'::regclass) THEN
    ALTER TABLE tenants ADD CONSTRAINT tenants_default_profile_id_fkey FOREIGN KEY (default_profile_id) REFERENCES encoding_profiles(id) ON DELETE SET NULL;
  END IF;
END $$;

UPDATE tenants SET capabilities = capabilities || '{"autotranscode": false}'::jsonb
 WHERE NOT capabilities ? 'autotranscode';
DROP POLICY IF EXISTS system_write_encoding_profiles ON encoding_profiles;
CREATE POLICY system_write_encoding_profiles ON encoding_profiles FOR ALL
  USING (tenant_id IS NULL AND current_setting('app.current_tenant', true) = '')
  WITH CHECK (tenant_id IS NULL AND current_setting('app.current_tenant', true) = '');
