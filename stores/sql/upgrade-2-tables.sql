-- Version 2, its tables: the answers of recent requests with an ID, per client, for their
-- repeats (the shared clients of the answer, from which the answer is written again). Its
-- functions (upgrade-2-functions.sql) run after these, in the same transaction.
CREATE OR REPLACE FUNCTION quorvane_now() RETURNS bigint LANGUAGE sql VOLATILE
    AS $$ SELECT (date_part('epoch', clock_timestamp()) * 1000)::bigint $$;
-- The recorded answers of a client are a ring of p_keep slots, its n-th answer in slot
-- n % p_keep: an answer overwrites the one p_keep before it in place (no index entry changes,
-- room on the page for the new version). Those of a removed client stay for their age; a
-- later removal clears them (quorvane_depart).
CREATE TABLE quorvane_requests(server_id bytea NOT NULL, client_id bytea NOT NULL,
                               slot integer NOT NULL, n bigint NOT NULL,
                               request_id bigint NOT NULL, digest bigint NOT NULL,
                               recorded bigint NOT NULL, members bytea[] NOT NULL,
                               PRIMARY KEY(server_id, client_id, slot))
    WITH (fillfactor = 50);
CREATE TABLE IF NOT EXISTS quorvane_departed(id bigserial PRIMARY KEY, server_id bytea NOT NULL,
                                             client_id bytea NOT NULL, departed bigint NOT NULL);
CREATE INDEX IF NOT EXISTS quorvane_departed_age ON quorvane_departed(departed);
-- Rows updated at every request: room on their pages for the new versions, and pages pruned
-- of the old ones as they are read (the totals are read whole by every put).
ALTER TABLE quorvane_clients SET (fillfactor = 50);
ALTER TABLE quorvane_totals SET (fillfactor = 10);
WITH old AS (DELETE FROM quorvane_totals RETURNING *) INSERT INTO quorvane_totals
    SELECT * FROM old;
-- The requests of a server ID are serialized by a transaction's advisory lock on a 64-bit
-- hash of it (taken by the functions and the service alike), which writes nothing; there is
-- no row per server ID to lock.
DROP TABLE IF EXISTS quorvane_groups;
-- An event with one recipient keeps its text in its queue entry (body; text is null), one
-- with several in one row of the texts that its entries name. Nothing looks entries up by
-- their sequence number alone.
ALTER TABLE quorvane_queue DROP CONSTRAINT IF EXISTS quorvane_queue_pkey,
    ALTER COLUMN text DROP NOT NULL, ADD COLUMN IF NOT EXISTS body bytea;
DROP INDEX IF EXISTS quorvane_queue_text;
CREATE INDEX quorvane_queue_text ON quorvane_queue(text) WHERE text IS NOT NULL;

