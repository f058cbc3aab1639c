DROP TABLE IF EXISTS stream_keys;
