-- Fails (division by zero) until a row is put into gate.
CREATE TABLE gated (id integer);
SELECT 1 / (SELECT count(*)::integer FROM gate);
