DROP TABLE IF EXISTS playback_events;
