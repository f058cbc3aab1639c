DROP TABLE IF EXISTS store_download_events;
