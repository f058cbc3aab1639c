DROP TABLE IF EXISTS subscription_refs;
DROP TABLE IF EXISTS subscriptions;
