-- Version 2, its functions: one per request, so that a request is one statement (one round
-- trip, its plans kept by the server). Each returns a status row, then the shared clients in
-- order or the leased event texts. The status row's r_code is accepted or the refusal: the
-- codes of stores/PostgresRefusal.h, which the build writes in where a name stands between two
-- at signs. A full queue names the recipient in r_data and its queued bytes in r_n1. A refusal
-- is decided before anything is written.

CREATE OR REPLACE FUNCTION quorvane_answered(p_server bytea, p_client bytea, p_request bigint,
                                  p_digest bigint, p_age bigint) RETURNS bytea[]
LANGUAGE plpgsql AS $$
DECLARE v_members bytea[];
BEGIN
    IF p_request = 0 THEN
        RETURN NULL;
    END IF;
    SELECT members INTO v_members FROM quorvane_requests WHERE server_id = p_server
        AND client_id = p_client AND request_id = p_request AND digest = p_digest
        AND recorded > quorvane_now() - p_age LIMIT 1;
    RETURN v_members;
END $$;

-- The client keeps its latest p_keep answers (those past the window are never found).
CREATE OR REPLACE FUNCTION quorvane_record(p_server bytea, p_client bytea, p_request bigint,
                                p_digest bigint, p_age bigint, p_keep bigint,
                                p_members bytea[]) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF p_request = 0 OR p_keep = 0 THEN
        RETURN;
    END IF;
    INSERT INTO quorvane_requests AS r(server_id, client_id, slot, n, request_id, digest,
                                       recorded, members)
        SELECT p_server, p_client, (c.n % p_keep)::integer, c.n, p_request, p_digest,
               quorvane_now(), p_members
            FROM (SELECT coalesce(max(n), 0) + 1 AS n FROM quorvane_requests
                  WHERE server_id = p_server AND client_id = p_client) c
        ON CONFLICT (server_id, client_id, slot) DO UPDATE SET n = excluded.n,
            request_id = excluded.request_id, digest = excluded.digest,
            recorded = excluded.recorded, members = excluded.members;
END $$;

-- A client is removed: its recorded answers stay for their age. Up to 64 removals older than
-- that (and a second, which covers the answer recorded with the removal) clear the answers of
-- their clients that are past their age, skipping removals another transaction holds. An
-- answer past its age is never found, so no lock is needed; one written meanwhile is newer.
CREATE OR REPLACE FUNCTION quorvane_depart(p_server bytea, p_client bytea, p_age bigint)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE v_old record;
BEGIN
    INSERT INTO quorvane_departed(server_id, client_id, departed)
        VALUES (p_server, p_client, quorvane_now());
    FOR v_old IN SELECT id, server_id, client_id FROM quorvane_departed
                 WHERE departed <= quorvane_now() - p_age - 1000 ORDER BY departed LIMIT 64
                 FOR UPDATE SKIP LOCKED LOOP
        DELETE FROM quorvane_requests WHERE server_id = v_old.server_id
            AND client_id = v_old.client_id AND recorded <= quorvane_now() - p_age;
        DELETE FROM quorvane_departed WHERE id = v_old.id;
    END LOOP;
END $$;

CREATE OR REPLACE FUNCTION quorvane_members(p_server bytea) RETURNS bytea[]
LANGUAGE plpgsql AS $$
BEGIN
    RETURN coalesce((SELECT array_agg(client_id ORDER BY id) FROM quorvane_clients
                     WHERE server_id = p_server), '{}');
END $$;

-- All queue entries of a client go, with the texts no entry refers to any more and their bytes
-- in the totals (those of inline texts without a look at the texts).
CREATE OR REPLACE FUNCTION quorvane_drop(p_client bigint, p_shard integer) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE v_texts bigint[]; v_inline bigint; v_shared bigint := 0;
BEGIN
    WITH gone AS (DELETE FROM quorvane_queue WHERE client = p_client RETURNING text, bytes)
    SELECT array_agg(DISTINCT text) FILTER (WHERE text IS NOT NULL),
           coalesce(sum(bytes) FILTER (WHERE text IS NULL), 0)
        INTO v_texts, v_inline FROM gone;
    IF v_texts IS NOT NULL THEN
        WITH gone AS (DELETE FROM quorvane_texts t WHERE t.id = ANY(v_texts) AND NOT EXISTS
                      (SELECT 1 FROM quorvane_queue q WHERE q.text = t.id OFFSET 0)
                      RETURNING octet_length(t.bytes) AS n)
        SELECT coalesce(sum(n), 0) INTO v_shared FROM gone;
    END IF;
    IF v_inline + v_shared <> 0 THEN
        UPDATE quorvane_totals SET bytes = bytes - (v_inline + v_shared) WHERE shard = p_shard;
    END IF;
END $$;

-- A refused registration writes nothing.
CREATE OR REPLACE FUNCTION quorvane_register(p_server bytea, p_key bigint, p_client bytea,
                                  p_request bigint, p_digest bigint, p_age bigint,
                                  p_keep bigint, p_max bigint)
RETURNS TABLE(r_code bigint, r_n1 bigint, r_n2 bigint, r_data bytea)
LANGUAGE plpgsql AS $$
DECLARE v_members bytea[];
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    r_code := @accepted@; r_n1 := 0; r_n2 := 0;
    v_members := quorvane_answered(p_server, p_client, p_request, p_digest, p_age);
    IF v_members IS NULL THEN
        UPDATE quorvane_clients SET last_used = quorvane_now() WHERE server_id = p_server
            AND client_id = p_client;
        IF NOT FOUND THEN
            UPDATE quorvane_meta SET value = value + 1 WHERE key = 'clients' AND value < p_max;
            IF NOT FOUND THEN
                r_code := @clientLimit@;
            ELSE
                INSERT INTO quorvane_clients(server_id, client_id, last_used)
                    VALUES (p_server, p_client, quorvane_now());
            END IF;
        END IF;
        IF r_code = @accepted@ THEN
            v_members := quorvane_members(p_server);
            PERFORM quorvane_record(p_server, p_client, p_request, p_digest, p_age, p_keep,
                                    v_members);
        END IF;
    END IF;
    RETURN NEXT;
    RETURN QUERY SELECT 0::bigint, 0::bigint, 0::bigint, m FROM unnest(v_members)
        WITH ORDINALITY AS u(m, i) ORDER BY i;
END $$;

CREATE OR REPLACE FUNCTION quorvane_unregister(p_server bytea, p_key bigint, p_client bytea,
                                    p_request bigint, p_digest bigint, p_age bigint,
                                    p_keep bigint, p_shard integer)
RETURNS TABLE(r_code bigint, r_n1 bigint, r_n2 bigint, r_data bytea)
LANGUAGE plpgsql AS $$
DECLARE v_members bytea[]; v_id bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    r_code := @accepted@; r_n1 := 0; r_n2 := 0;
    v_members := quorvane_answered(p_server, p_client, p_request, p_digest, p_age);
    IF v_members IS NULL THEN
        DELETE FROM quorvane_clients WHERE server_id = p_server AND client_id = p_client
            RETURNING id INTO v_id;
        IF NOT FOUND THEN
            r_code := @notRegistered@;
            RETURN NEXT;
            RETURN;
        END IF;
        PERFORM quorvane_drop(v_id, p_shard);
        PERFORM quorvane_depart(p_server, p_client, p_age);
        UPDATE quorvane_meta SET value = value - 1 WHERE key = 'clients';
        v_members := quorvane_members(p_server);
        PERFORM quorvane_record(p_server, p_client, p_request, p_digest, p_age, p_keep,
                                v_members);
    END IF;
    RETURN NEXT;
    RETURN QUERY SELECT 0::bigint, 0::bigint, 0::bigint, m FROM unnest(v_members)
        WITH ORDINALITY AS u(m, i) ORDER BY i;
END $$;

-- A client's last use is written when the one in its row is older than 100 ms: a client in
-- steady use costs a row version ten times a second, not one per request. The shared clients
-- follow the status row in order.
CREATE OR REPLACE FUNCTION quorvane_shared(p_server bytea, p_key bigint, p_client bytea)
RETURNS TABLE(r_code bigint, r_n1 bigint, r_n2 bigint, r_data bytea)
LANGUAGE plpgsql AS $$
DECLARE v_now bigint := quorvane_now(); v_id bigint; v_last bigint; v_members bytea[];
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    r_code := @accepted@; r_n1 := 0; r_n2 := 0;
    SELECT max(id) FILTER (WHERE client_id = p_client),
           max(last_used) FILTER (WHERE client_id = p_client), array_agg(client_id ORDER BY id)
        INTO v_id, v_last, v_members FROM quorvane_clients WHERE server_id = p_server;
    IF v_id IS NULL THEN
        r_code := @notRegistered@;
        RETURN NEXT;
        RETURN;
    END IF;
    IF v_last < v_now - 100 THEN
        UPDATE quorvane_clients SET last_used = v_now WHERE id = v_id;
    END IF;
    RETURN NEXT;
    FOREACH r_data IN ARRAY v_members LOOP
        RETURN NEXT;
    END LOOP;
END $$;

-- The event goes to every other client of the server ID or to none: every recipient's queue
-- and the total bound are checked first. One statement reads the recorded answer, the clients
-- and the total; one writes the queue entries, the total and the clients' rows.
CREATE OR REPLACE FUNCTION quorvane_put(p_server bytea, p_key bigint, p_client bytea,
                             p_body bytea, p_request bigint, p_digest bigint, p_age bigint,
                             p_keep bigint, p_shard integer, p_max_queued bigint,
                             p_max_total bigint)
RETURNS TABLE(r_code bigint, r_n1 bigint, r_n2 bigint, r_data bytea)
LANGUAGE plpgsql AS $$
DECLARE
    v_answered bytea[]; v_members bytea[]; v_ids bigint[]; v_queued bigint[]; v_used bigint[];
    v_recipients bigint[] := '{}'; v_id bigint; v_last bigint; v_total bigint;
    v_size bigint := octet_length(p_body); v_text bigint; v_now bigint; v_touched bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    r_code := @accepted@; r_n1 := 0; r_n2 := 0;
    SELECT (SELECT members FROM quorvane_requests WHERE p_request <> 0
                AND server_id = p_server AND client_id = p_client AND request_id = p_request
                AND digest = p_digest AND recorded > quorvane_now() - p_age LIMIT 1),
           array_agg(id ORDER BY id), array_agg(client_id ORDER BY id),
           array_agg(queued_bytes ORDER BY id), array_agg(last_used ORDER BY id),
           (SELECT sum(bytes) FROM quorvane_totals)
        INTO v_answered, v_ids, v_members, v_queued, v_used, v_total
        FROM quorvane_clients WHERE server_id = p_server;
    IF v_answered IS NOT NULL THEN
        v_members := v_answered;
    ELSE
        FOR i IN 1 .. coalesce(array_length(v_ids, 1), 0) LOOP
            IF v_members[i] = p_client THEN
                v_id := v_ids[i]; v_last := v_used[i];
            ELSE
                IF r_code = @accepted@ AND v_queued[i] + v_size > p_max_queued THEN
                    r_code := @fullQueue@; r_n1 := v_queued[i]; r_data := v_members[i];
                END IF;
                v_recipients := v_recipients || v_ids[i];
            END IF;
        END LOOP;
        IF v_id IS NULL THEN
            r_code := @notRegistered@; r_n1 := 0; r_data := NULL;
            RETURN NEXT;
            RETURN;
        END IF;
        IF r_code <> @accepted@ THEN
            RETURN NEXT;
            RETURN;
        END IF;
        v_now := quorvane_now();
        IF v_last < v_now - 100 THEN
            v_touched := v_id;
        END IF;
        IF v_size <> 0 AND cardinality(v_recipients) <> 0 THEN
            IF v_size > p_max_total OR v_total > p_max_total - v_size THEN
                r_code := @totalBound@;
                RETURN NEXT;
                RETURN;
            END IF;
            -- One recipient: the text in its entry (text null), no row of the texts.
            IF cardinality(v_recipients) > 1 THEN
                INSERT INTO quorvane_texts(bytes) VALUES (p_body) RETURNING id INTO v_text;
            END IF;
            WITH queued AS (INSERT INTO quorvane_queue(client, text, bytes, body)
                                SELECT unnest(v_recipients), v_text, v_size,
                                       CASE WHEN v_text IS NULL THEN p_body END),
                 counted AS (UPDATE quorvane_totals SET bytes = bytes + v_size
                                 WHERE shard = p_shard)
            UPDATE quorvane_clients SET
                queued_bytes = queued_bytes + CASE WHEN id = v_id THEN 0 ELSE v_size END,
                last_used = CASE WHEN id = v_id THEN v_now ELSE last_used END
                WHERE id = ANY(v_recipients || v_touched);
        ELSIF v_touched IS NOT NULL THEN
            UPDATE quorvane_clients SET last_used = v_now WHERE id = v_id;
        END IF;
        PERFORM quorvane_record(p_server, p_client, p_request, p_digest, p_age, p_keep,
                                v_members);
    END IF;
    RETURN NEXT;
    FOREACH r_data IN ARRAY v_members LOOP
        RETURN NEXT;
    END LOOP;
END $$;

-- The status row carries the client's row ID and the lease; the texts follow in queue order.
-- Entries whose lease has expired are free again and leased with the rest. One statement leases
-- the entries and returns their texts, so the lease holds exactly the answer's events and its
-- acknowledgement drops those and no others.
CREATE OR REPLACE FUNCTION quorvane_fetch(p_server bytea, p_key bigint, p_client bytea,
                               p_lease bigint)
RETURNS TABLE(r_code bigint, r_n1 bigint, r_n2 bigint, r_data bytea)
LANGUAGE plpgsql AS $$
DECLARE v_now bigint := quorvane_now(); v_id bigint; v_last bigint; v_lease bigint;
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    r_code := @accepted@; r_n1 := 0; r_n2 := 0;
    SELECT id, last_used INTO v_id, v_last FROM quorvane_clients WHERE server_id = p_server
        AND client_id = p_client;
    IF NOT FOUND THEN
        r_code := @notRegistered@;
        RETURN NEXT;
        RETURN;
    END IF;
    IF v_last < v_now - 100 THEN
        UPDATE quorvane_clients SET last_used = v_now WHERE id = v_id;
    END IF;
    v_lease := nextval('quorvane_leases');
    r_n1 := v_id; r_n2 := v_lease;
    RETURN NEXT;
    RETURN QUERY WITH leased AS (UPDATE quorvane_queue SET lease = v_lease,
                                     deadline = v_now + p_lease
                                 WHERE client = v_id AND (lease = 0 OR deadline <= v_now)
                                 RETURNING seq, text, body)
        SELECT 0::bigint, 0::bigint, 0::bigint,
               coalesce(l.body, (SELECT t.bytes FROM quorvane_texts t WHERE t.id = l.text))
            FROM leased l ORDER BY l.seq;
END $$;

-- The entries of a lease go, with their bytes in the client's row and the totals (one
-- statement when their texts are inline), and the texts no entry refers to any more.
CREATE OR REPLACE FUNCTION quorvane_acknowledge(p_key bigint, p_client bigint, p_lease bigint,
                                     p_shard integer) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE v_texts bigint[];
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    WITH gone AS (DELETE FROM quorvane_queue WHERE client = p_client AND lease = p_lease
                  RETURNING text, bytes),
         counted AS (UPDATE quorvane_clients SET queued_bytes = queued_bytes
                         - (SELECT sum(bytes) FROM gone)
                     WHERE id = p_client AND EXISTS (SELECT 1 FROM gone)),
         inline AS (UPDATE quorvane_totals SET bytes = bytes
                        - (SELECT sum(bytes) FROM gone WHERE text IS NULL)
                    WHERE shard = p_shard AND EXISTS (SELECT 1 FROM gone WHERE text IS NULL))
    SELECT array_agg(DISTINCT text) FILTER (WHERE text IS NOT NULL) INTO v_texts FROM gone;
    IF v_texts IS NOT NULL THEN
        WITH gone AS (DELETE FROM quorvane_texts t WHERE t.id = ANY(v_texts) AND NOT EXISTS
                      (SELECT 1 FROM quorvane_queue q WHERE q.text = t.id OFFSET 0)
                      RETURNING octet_length(t.bytes) AS n)
        UPDATE quorvane_totals SET bytes = bytes - (SELECT sum(n) FROM gone)
            WHERE shard = p_shard AND EXISTS (SELECT 1 FROM gone);
    END IF;
END $$;

CREATE OR REPLACE FUNCTION quorvane_release(p_key bigint, p_client bigint, p_lease bigint)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(p_key);
    UPDATE quorvane_queue SET lease = 0 WHERE client = p_client AND lease = p_lease;
END $$;
