DROP TABLE IF EXISTS dmca_takedowns;
