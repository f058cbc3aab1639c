DROP TABLE IF EXISTS broker_leases;
