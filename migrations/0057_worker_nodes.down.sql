DROP TABLE IF EXISTS worker_nodes;
