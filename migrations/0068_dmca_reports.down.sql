DROP TABLE IF EXISTS dmca_reports;
