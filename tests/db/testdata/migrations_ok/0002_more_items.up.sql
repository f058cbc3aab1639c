-- Not re-runnable on purpose: a second run of this file fails.
CREATE TABLE more_items (id integer);
INSERT INTO items (id, name) VALUES (1, 'first');
