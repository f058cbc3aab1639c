DROP TABLE after_gate;
