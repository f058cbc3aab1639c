ALTER TABLE users NO FORCE ROW LEVEL SECURITY;
ALTER TABLE users DROP CONSTRAINT IF EXISTS users_role_check;
UPDATE users SET role = 'admin' WHERE role = 'member';
ALTER TABLE users ADD CONSTRAINT users_role_check CHECK (role IN ('owner', 'admin', 'operator', 'viewer'));
ALTER TABLE users FORCE ROW LEVEL SECURITY;
