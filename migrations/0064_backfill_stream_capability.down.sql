UPDATE tenants SET capabilities = jsonb_set(capabilities, '{stream}', 'false'::jsonb, true);
