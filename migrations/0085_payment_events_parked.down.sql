DROP TABLE IF EXISTS payment_events_parked;
