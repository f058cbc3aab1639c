DROP TABLE more_items; DELETE FROM items WHERE id = 1;
