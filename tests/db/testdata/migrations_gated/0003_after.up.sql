CREATE TABLE after_gate (id integer);
