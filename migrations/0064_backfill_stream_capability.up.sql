UPDATE tenants SET capabilities = jsonb_set(capabilities, '{stream}', 'true'::jsonb, true);
