-- The schema of a new store, version 1; the upgrades of the later versions follow it.
-- Identities and event texts are bytea: the service takes any bytes in them, the database
-- encoding does not. The queued bytes in total are kept in shards, by server ID, so that puts of
-- different server IDs do not all wait for one row.
CREATE TABLE quorvane_meta(key text PRIMARY KEY, value bigint NOT NULL);
INSERT INTO quorvane_meta VALUES ('schema_version', 1), ('clients', 0);
CREATE FUNCTION quorvane_now() RETURNS bigint LANGUAGE sql VOLATILE
    AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint $$;
CREATE TABLE quorvane_groups(server_id bytea PRIMARY KEY);
CREATE TABLE quorvane_clients(id bigserial PRIMARY KEY, server_id bytea NOT NULL,
                              client_id bytea NOT NULL, queued_bytes bigint NOT NULL DEFAULT 0,
                              last_used bigint NOT NULL, UNIQUE(server_id, client_id));
CREATE INDEX quorvane_clients_server ON quorvane_clients(server_id, id);
CREATE TABLE quorvane_texts(id bigserial PRIMARY KEY, bytes bytea NOT NULL);
CREATE TABLE quorvane_queue(seq bigserial PRIMARY KEY, client bigint NOT NULL,
                            text bigint NOT NULL, bytes bigint NOT NULL,
                            lease bigint NOT NULL DEFAULT 0, deadline bigint NOT NULL DEFAULT 0);
CREATE INDEX quorvane_queue_client ON quorvane_queue(client, seq);
CREATE INDEX quorvane_queue_text ON quorvane_queue(text);
CREATE TABLE quorvane_totals(shard integer PRIMARY KEY, bytes bigint NOT NULL);
INSERT INTO quorvane_totals SELECT generate_series(0, 63), 0;
CREATE SEQUENCE quorvane_leases;
