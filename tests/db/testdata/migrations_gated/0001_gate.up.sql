CREATE TABLE gate (open boolean);
