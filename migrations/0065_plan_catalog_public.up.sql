ALTER TABLE plan_catalog ADD COLUMN IF NOT EXISTS public boolean NOT NULL DEFAULT false;
