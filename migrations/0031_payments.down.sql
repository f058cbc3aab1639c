DROP TABLE IF EXISTS invoice_refs;
DROP TABLE IF EXISTS webhook_events;
DROP TABLE IF EXISTS invoices;
