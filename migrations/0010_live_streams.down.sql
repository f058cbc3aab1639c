DROP TABLE IF EXISTS live_streams;
