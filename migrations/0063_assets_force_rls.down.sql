-- assets was already forced before this version; nothing to undo.
SELECT 1;
