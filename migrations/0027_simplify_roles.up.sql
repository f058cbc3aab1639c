-- The migrating role owns users, but FORCE would hide every row from it: lift it for the rewrite.
ALTER TABLE users NO FORCE ROW LEVEL SECURITY;
ALTER TABLE users DROP CONSTRAINT IF EXISTS users_role_check;
UPDATE users SET role = 'member' WHERE role IN ('admin', 'operator');
ALTER TABLE users ADD CONSTRAINT users_role_check CHECK (role IN ('owner', 'member', 'viewer'));
ALTER TABLE users FORCE ROW LEVEL SECURITY;
