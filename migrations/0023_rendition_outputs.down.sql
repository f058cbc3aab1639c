DROP TABLE IF EXISTS rendition_outputs;
