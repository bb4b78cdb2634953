#include "stores/PostgresStore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/Refusal.h"
#include "service/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace FailureCode = Wire::FailureCode;
namespace Refusal = Service::Refusal;

namespace {

// Identities and event texts are bytea: the service takes any bytes in them, the database
// encoding does not. The queued bytes in total are kept in shards, by server ID, so that puts of
// different server IDs do not all wait for one row.
const char* const schema = R"(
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
)";

// What each schema version adds to the one before it, from version 2 on: a new store runs them
// all after the schema, an upgrade those its version lacks.
//
// Version 2: the answers of recent requests with an ID, per client, for their repeats (the
// shared clients of the answer, from which the answer is written again), and one function per
// request, so that a request is one statement: one round trip, its plans kept by the server.
// Each function returns a status row (code 0, else the refusal: 1 not registered, 2 client
// limit, 3 full queue with the recipient and its queued bytes, 4 total bound), then the shared
// clients in order or the leased event texts. A refusal is decided before anything is written.
const char* const upgrades[] = {
    R"(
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
    r_code := 0; r_n1 := 0; r_n2 := 0;
    v_members := quorvane_answered(p_server, p_client, p_request, p_digest, p_age);
    IF v_members IS NULL THEN
        UPDATE quorvane_clients SET last_used = quorvane_now() WHERE server_id = p_server
            AND client_id = p_client;
        IF NOT FOUND THEN
            UPDATE quorvane_meta SET value = value + 1 WHERE key = 'clients' AND value < p_max;
            IF NOT FOUND THEN
                r_code := 2;
            ELSE
                INSERT INTO quorvane_clients(server_id, client_id, last_used)
                    VALUES (p_server, p_client, quorvane_now());
            END IF;
        END IF;
        IF r_code = 0 THEN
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
    r_code := 0; r_n1 := 0; r_n2 := 0;
    v_members := quorvane_answered(p_server, p_client, p_request, p_digest, p_age);
    IF v_members IS NULL THEN
        DELETE FROM quorvane_clients WHERE server_id = p_server AND client_id = p_client
            RETURNING id INTO v_id;
        IF NOT FOUND THEN
            r_code := 1;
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
    r_code := 0; r_n1 := 0; r_n2 := 0;
    SELECT max(id) FILTER (WHERE client_id = p_client),
           max(last_used) FILTER (WHERE client_id = p_client), array_agg(client_id ORDER BY id)
        INTO v_id, v_last, v_members FROM quorvane_clients WHERE server_id = p_server;
    IF v_id IS NULL THEN
        r_code := 1;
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
    r_code := 0; r_n1 := 0; r_n2 := 0;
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
                IF r_code = 0 AND v_queued[i] + v_size > p_max_queued THEN
                    r_code := 3; r_n1 := v_queued[i]; r_data := v_members[i];
                END IF;
                v_recipients := v_recipients || v_ids[i];
            END IF;
        END LOOP;
        IF v_id IS NULL THEN
            r_code := 1; r_n1 := 0; r_data := NULL;
            RETURN NEXT;
            RETURN;
        END IF;
        IF r_code <> 0 THEN
            RETURN NEXT;
            RETURN;
        END IF;
        v_now := quorvane_now();
        IF v_last < v_now - 100 THEN
            v_touched := v_id;
        END IF;
        IF v_size <> 0 AND cardinality(v_recipients) <> 0 THEN
            IF v_size > p_max_total OR v_total > p_max_total - v_size THEN
                r_code := 4;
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
    r_code := 0; r_n1 := 0; r_n2 := 0;
    SELECT id, last_used INTO v_id, v_last FROM quorvane_clients WHERE server_id = p_server
        AND client_id = p_client;
    IF NOT FOUND THEN
        r_code := 1;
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
)",
};

constexpr int shardCount = 64;
constexpr int attempts = 3; // of a transaction that met a deadlock or a serialization conflict
constexpr std::size_t batchLimit = 256; // requests in one transaction of a writer

// FNV-1a of a server ID, the same in every instance and version: it picks the shard of the
// server ID's queued bytes and, in an instance, its writer.
std::uint32_t hashOf(const std::string& serverId) {
    std::uint32_t hash = 2166136261u;
    for (const char byte : serverId) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 16777619u;
    }
    return hash;
}

std::int64_t shardOf(const std::string& serverId) {
    return hashOf(serverId) % shardCount;
}

// The key of a server ID's advisory lock: 64-bit FNV-1a, the same in every instance and
// version. Two server IDs with the same key are only served one after the other.
std::int64_t lockKeyOf(const std::string& serverId) {
    std::uint64_t hash = 14695981039346656037u;
    for (const char byte : serverId) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    }
    return static_cast<std::int64_t>(hash);
}

// The lock keys of server IDs, each once, in the order every transaction that holds more than
// one takes them: transactions of any instance that share server IDs do not deadlock.
std::vector<std::int64_t> lockKeysOf(const std::vector<const std::string*>& serverIds) {
    std::vector<std::int64_t> keys;
    keys.reserve(serverIds.size());
    for (const std::string* serverId : serverIds) {
        keys.push_back(lockKeyOf(*serverId));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// A bigint[] parameter as text.
std::string integerArrayOf(const std::vector<std::int64_t>& values) {
    std::string text = "{";
    for (const std::int64_t value : values) {
        text += text.size() > 1 ? "," : "";
        text += std::to_string(value);
    }
    return text + "}";
}

// Takes the locks of the keys in the order of the array.
const char* const lockKeysSql = "SELECT pg_advisory_xact_lock(k) FROM unnest($1::bigint[]) AS k";

// Locks a server ID: the requests of one server ID are applied one at a time, from whatever
// instance.
void lockGroup(PostgresConnection& db, const std::string& serverId) {
    db.run("lock_group", "SELECT pg_advisory_xact_lock($1)",
           PostgresParams().integer(lockKeyOf(serverId)));
}

// Removes a client's row with its queue, and notes the removal for its recorded answers; the
// caller counts it off.
void removeRow(PostgresConnection& db, std::int64_t id, const Service::ClientRecord& record,
               const Service::Limits& limits) {
    db.run("drop_queue", "SELECT quorvane_drop($1, $2::integer)",
           PostgresParams().integer(id).integer(shardOf(record.serverId)));
    db.run("delete_client", "DELETE FROM quorvane_clients WHERE id = $1",
           PostgresParams().integer(id));
    db.run("depart", "SELECT quorvane_depart($1, $2, $3)",
           PostgresParams()
               .bytes(record.serverId)
               .bytes(record.clientId)
               .integer(limits.recordedRequestAge.count()));
}

void countDown(PostgresConnection& db, std::int64_t clients) {
    db.run("count_down", "UPDATE quorvane_meta SET value = value - $1 WHERE key = 'clients'",
           PostgresParams().integer(clients));
}

// A client's row ID and the columns of its record, for the statements that name the clients
// to read after it.
const std::string clientRecords =
    "SELECT c.id, c.server_id, c.client_id, (SELECT count(*) FROM quorvane_queue q WHERE "
    "q.client = c.id), c.queued_bytes, c.last_used, quorvane_now() - c.last_used FROM "
    "quorvane_clients c ";

Service::ClientRecord readRecord(const PostgresRows& rows, int row) {
    return Service::ClientRecord{rows.bytes(row, 1),
                                 rows.bytes(row, 2),
                                 static_cast<std::size_t>(rows.integer(row, 3)),
                                 static_cast<std::size_t>(rows.integer(row, 4)),
                                 rows.integer(row, 5),
                                 rows.integer(row, 6)};
}

// The record and row ID of a client of a locked server ID; the ID is 0 when it is not registered.
std::pair<Service::ClientRecord, std::int64_t>
findRecord(PostgresConnection& db, const std::string& serverId, const std::string& clientId) {
    const PostgresRows found = db.run(
        "find_record", (clientRecords + "WHERE c.server_id = $1 AND c.client_id = $2").c_str(),
        PostgresParams().bytes(serverId).bytes(clientId));
    if (found.empty()) {
        return {Service::ClientRecord{}, 0};
    }
    return {readRecord(found, 0), found.integer(0, 0)};
}

// The parameters of a request with an ID that the functions record or look up.
PostgresParams& requestParams(PostgresParams& params, const Service::StoreRequest& request,
                              const Service::Limits& limits) {
    return params.integer(request.requestId)
        .integer(static_cast<std::int64_t>(request.requestDigest))
        .integer(limits.recordedRequestAge.count())
        .integer(static_cast<std::int64_t>(limits.recordedRequests));
}

// The answer of a function's rows: a refusal from the status row, else the shared clients that
// follow it as the answer to the requesting client. False for a refusal.
bool answer(const PostgresRows& rows, const Service::StoreRequest& request,
            const Service::Limits& limits, Service::ServedRequest& reply) {
    switch (rows.integer(0, 0)) {
    case 0:
        break;
    case 1:
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
        return false;
    case 2:
        reply.fail(FailureCode::overLimit,
                   Refusal::clientLimit(request.serverId, request.clientId, limits.maxClients));
        return false;
    case 3:
        reply.fail(FailureCode::overLimit,
                   Refusal::fullQueue(request.serverId, rows.bytes(0, 3),
                                      static_cast<std::size_t>(rows.integer(0, 1)),
                                      request.body.size(), limits.maxQueuedBytes));
        return false;
    default:
        reply.fail(FailureCode::overLimit,
                   Refusal::totalBound(request.body.size(), limits.maxTotalQueuedBytes));
        return false;
    }
    std::vector<std::string> order;
    order.reserve(static_cast<std::size_t>(rows.size() - 1));
    for (int row = 1; row < rows.size(); ++row) {
        order.push_back(rows.bytes(row, 3));
    }
    reply.text = Service::writeSharedClientsDocument(order, &request.clientId);
    return true;
}

} // namespace

// One request's statement, queued for the writer of its server ID.
struct PostgresStore::Job {
    std::string serverId;
    PostgresStatement statement;
    std::optional<PostgresRows> rows;
    std::exception_ptr failure;
    bool done = false;
};

// One connection of the instance and the thread that owns it. It applies what queued for it
// while its previous transaction committed, all in one transaction, and answers once that has
// committed. A request that fails alone (an error of its own statement) fails, and the rest of
// its batch is applied again without it: nothing of a request is ever half applied.
class PostgresStore::Writer {
public:
    Writer(const std::string& conninfo, const std::string& name, const std::string& setup)
        : conninfo_(conninfo), name_(name), setup_(setup), thread_([this] { loop(); }) {}

    ~Writer() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void post(std::shared_ptr<Job> job) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void wait(const Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return job.done; });
    }

private:
    // What is queued when the writer stops is still applied.
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            std::vector<std::shared_ptr<Job>> batch;
            while (!jobs_.empty() && batch.size() < batchLimit) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            lock.unlock();
            apply(batch);
            lock.lock();
            for (const auto& job : batch) {
                job->done = true;
            }
            done_.notify_all();
        }
    }

    // The server IDs of a batch are locked first, in the order of their keys: writers of
    // instances that share server IDs lock them in the same order and do not deadlock.
    void apply(std::vector<std::shared_ptr<Job>> batch) {
        for (int attempt = 1; !batch.empty(); ++attempt) {
            std::vector<const std::string*> serverIds;
            for (const auto& job : batch) {
                if (std::find_if(serverIds.begin(), serverIds.end(), [&](const std::string* id) {
                        return *id == job->serverId;
                    }) == serverIds.end()) {
                    serverIds.push_back(&job->serverId);
                }
            }
            std::vector<PostgresStatement> statements;
            statements.reserve(batch.size() + 1);
            const std::size_t first = serverIds.size() > 1 ? 1 : 0;
            if (first != 0) {
                statements.push_back(
                    {"lock_groups", lockKeysSql,
                     PostgresParams().text(integerArrayOf(lockKeysOf(serverIds)))});
            }
            for (const auto& job : batch) {
                statements.push_back(job->statement);
            }
            PostgresBatch done;
            try {
                if (!connection_) {
                    connection_ = std::make_unique<PostgresConnection>(conninfo_, name_, setup_);
                } else {
                    connection_->ensureOpen();
                }
                done = connection_->runBatch(statements);
            } catch (...) {
                for (const auto& job : batch) {
                    job->failure = std::current_exception();
                }
                return;
            }
            if (!done.failure) {
                for (std::size_t at = 0; at < batch.size(); ++at) {
                    batch[at]->rows.emplace(std::move(done.rows[first + at]));
                }
                return;
            }
            if (done.failure->retryable() && attempt < attempts) {
                continue;
            }
            const std::size_t failed = done.rows.size();
            if (failed < first) {
                for (const auto& job : batch) {
                    job->failure = std::make_exception_ptr(*done.failure);
                }
                return;
            }
            batch[failed - first]->failure = std::make_exception_ptr(*done.failure);
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(failed - first));
            attempt = 0;
        }
    }

    const std::string conninfo_;
    const std::string name_;
    const std::string setup_;
    std::unique_ptr<PostgresConnection> connection_; // opened at the first batch
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

PostgresStore::PostgresStore(const std::string& conninfo, const StoreOptions& options,
                             const Service::Limits& limits, Service::ByteBudget& budget)
    : name_(describePostgresStore(conninfo, options.passwordAllowed)), limits_(limits),
      budget_(budget), pool_(conninfo, name_, operatorConnections, setupOf(options)) {
    {
        const PostgresPool::Borrowed connection = pool_.take();
        openSchema(*connection, options);
    }
    writers_.reserve(std::max<std::size_t>(options.connections, 1));
    while (writers_.size() < writers_.capacity()) {
        writers_.push_back(std::make_unique<Writer>(conninfo, name_, setupOf(options)));
    }
}

PostgresStore::~PostgresStore() = default;

// The statements of a request touch a few rows by their keys, in tables that churn: plans made
// once per connection (not again at every call for its parameters), and plain index scans,
// which mark the entries of removed rows so that later scans skip them (bitmap scans visit
// every removed row until the table is vacuumed).
std::string PostgresStore::setupOf(const StoreOptions& options) {
    return std::string("SET plan_cache_mode = force_generic_plan; SET enable_bitmapscan = off") +
           (options.sync == StoreOptions::Sync::full ? "" : "; SET synchronous_commit = off");
}

PostgresStore::Writer& PostgresStore::writerOf(const std::string& serverId) {
    return *writers_[hashOf(serverId) % writers_.size()];
}

PostgresRows PostgresStore::apply(const std::string& serverId, PostgresStatement statement) {
    auto job = std::make_shared<Job>();
    job->serverId = serverId;
    job->statement = std::move(statement);
    Writer& writer = writerOf(serverId);
    writer.post(job);
    writer.wait(*job);
    if (job->failure) {
        std::rethrow_exception(job->failure);
    }
    return std::move(*job->rows);
}

// Instances that start at once on an empty database: the first creates the schema, under a
// lock that the others wait for. An upgrade runs in the same transaction: instances that start
// at once with --upgrade-store upgrade once, and one that fails leaves the store as it was.
void PostgresStore::openSchema(PostgresConnection& db, const StoreOptions& options) {
    db.execute("BEGIN");
    db.execute("SELECT pg_advisory_xact_lock(7362110537)");
    const PostgresRows exists =
        db.run("meta_exists", "SELECT 1 WHERE to_regclass('quorvane_meta') IS NOT NULL");
    if (exists.empty()) {
        db.execute(schema);
    }
    std::int64_t version =
        db.run("schema_version", "SELECT value FROM quorvane_meta WHERE key = 'schema_version'")
            .integer(0, 0);
    if (exists.empty() || (version >= 1 && version < schemaVersion && options.upgrade)) {
        for (; version < schemaVersion; ++version) {
            db.execute(upgrades[version - 1]);
        }
        db.run("set_version", "UPDATE quorvane_meta SET value = $1 WHERE key = 'schema_version'",
               PostgresParams().integer(schemaVersion));
    }
    db.execute("COMMIT");
    if (version > schemaVersion) {
        throw std::runtime_error(name_ + " was written by a newer quorvane-service (schema " +
                                 "version " + std::to_string(version) +
                                 "; this one knows versions up to " +
                                 std::to_string(schemaVersion) + "): run that version or newer");
    }
    if (version < schemaVersion) {
        throw std::runtime_error(name_ + " has schema version " + std::to_string(version) +
                                 "; this quorvane-service writes " + std::to_string(schemaVersion) +
                                 ": start one instance with --upgrade-store to upgrade the store");
    }
}

void PostgresStore::transaction(const std::function<void(PostgresConnection&)>& work) {
    for (int attempt = 1;; ++attempt) {
        const PostgresPool::Borrowed connection = pool_.take();
        bool begun = false;
        try {
            connection->execute("BEGIN");
            begun = true;
            work(*connection);
            connection->execute("COMMIT");
            return;
        } catch (const PostgresError& failure) {
            // A pooled connection that the server ended while it was idle (a restart of the
            // database) fails at BEGIN, before anything of the request was sent: safe to run
            // again on a new connection.
            const bool lostIdle = !begun && connection->broken();
            try {
                if (!connection->broken()) {
                    connection->execute("ROLLBACK");
                }
            } catch (const PostgresError&) {
                // Lost in between, and the transaction with it.
            }
            if (!(failure.retryable() || lostIdle) || attempt == attempts) {
                throw;
            }
        }
    }
}

void PostgresStore::registerClient(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId).integer(lockKeyOf(request.serverId)).bytes(request.clientId);
    requestParams(params, request, limits_).integer(static_cast<std::int64_t>(limits_.maxClients));
    answer(apply(request.serverId,
                 {"register", "SELECT * FROM quorvane_register($1, $2, $3, $4, $5, $6, $7, $8)",
                  std::move(params)}),
           request, limits_, reply);
}

void PostgresStore::unregisterClient(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId).integer(lockKeyOf(request.serverId)).bytes(request.clientId);
    requestParams(params, request, limits_).integer(shardOf(request.serverId));
    answer(apply(request.serverId,
                 {"unregister",
                  "SELECT * FROM quorvane_unregister($1, $2, $3, $4, $5, $6, $7, $8::integer)",
                  std::move(params)}),
           request, limits_, reply);
}

void PostgresStore::getSharedClients(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    answer(apply(request.serverId, {"shared", "SELECT * FROM quorvane_shared($1, $2, $3)",
                                    PostgresParams()
                                        .bytes(request.serverId)
                                        .integer(lockKeyOf(request.serverId))
                                        .bytes(request.clientId)}),
           request, limits_, reply);
}

void PostgresStore::putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId)
        .integer(lockKeyOf(request.serverId))
        .bytes(request.clientId)
        .bytes(request.body);
    requestParams(params, request, limits_)
        .integer(shardOf(request.serverId))
        .integer(static_cast<std::int64_t>(limits_.maxQueuedBytes))
        .integer(static_cast<std::int64_t>(limits_.maxTotalQueuedBytes));
    answer(apply(request.serverId,
                 {"put",
                  "SELECT * FROM quorvane_put($1, $2, $3, $4, $5, $6, $7, $8, $9::integer, $10, "
                  "$11)",
                  std::move(params)}),
           request, limits_, reply);
}

void PostgresStore::getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    const PostgresRows rows =
        apply(request.serverId, {"fetch", "SELECT * FROM quorvane_fetch($1, $2, $3, $4)",
                                 PostgresParams()
                                     .bytes(request.serverId)
                                     .integer(lockKeyOf(request.serverId))
                                     .bytes(request.clientId)
                                     .integer(limits_.deliveryLease.count())});
    if (rows.integer(0, 0) != 0) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
        return;
    }
    if (rows.size() == 1) {
        return;
    }
    std::vector<Service::EventRef> events;
    events.reserve(static_cast<std::size_t>(rows.size() - 1));
    for (int row = 1; row < rows.size(); ++row) {
        events.push_back(std::make_shared<const Service::EventText>(rows.bytes(row, 3),
                                                                    Service::ByteCharge(budget_)));
    }
    reply.events = std::move(events);
    reply.delivery = Service::Delivery{nullptr, request.serverId, request.clientId,
                                       static_cast<std::uint64_t>(rows.integer(0, 1)),
                                       static_cast<std::uint64_t>(rows.integer(0, 2))};
}

// An acknowledgement or a release that fails (the database out of reach) changes nothing: the
// events stay leased until the lease's deadline and are then delivered again.
void PostgresStore::acknowledge(const Service::Delivery& delivery) {
    try {
        apply(delivery.serverId,
              {"acknowledge", "SELECT quorvane_acknowledge($1, $2, $3, $4::integer)",
               PostgresParams()
                   .integer(lockKeyOf(delivery.serverId))
                   .integer(static_cast<std::int64_t>(delivery.generation))
                   .integer(static_cast<std::int64_t>(delivery.lease))
                   .integer(shardOf(delivery.serverId))});
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

void PostgresStore::release(const Service::Delivery& delivery) {
    try {
        apply(delivery.serverId, {"release", "SELECT quorvane_release($1, $2, $3)",
                                  PostgresParams()
                                      .integer(lockKeyOf(delivery.serverId))
                                      .integer(static_cast<std::int64_t>(delivery.generation))
                                      .integer(static_cast<std::int64_t>(delivery.lease))});
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

// Counted in one read-only transaction, so that the figures belong to one moment of the store
// (all instances together).
Service::Census PostgresStore::census() {
    Service::Census census;
    transaction([&](PostgresConnection& db) {
        const PostgresRows clients = db.run(
            "census_clients", "SELECT count(DISTINCT server_id), count(*) FROM quorvane_clients");
        census.serverIds = static_cast<std::size_t>(clients.integer(0, 0));
        census.clients = static_cast<std::size_t>(clients.integer(0, 1));
        const PostgresRows queued = db.run(
            "census_queue", "SELECT count(*), coalesce(sum(bytes), 0)::bigint FROM quorvane_queue");
        census.queuedEvents = static_cast<std::size_t>(queued.integer(0, 0));
        census.queuedEventBytes = static_cast<std::size_t>(queued.integer(0, 1));
    });
    return census;
}

// One read-only transaction: the list is of one moment of the store.
std::vector<Service::ClientRecord> PostgresStore::listClients(const std::string* serverId) {
    std::vector<Service::ClientRecord> records;
    transaction([&](PostgresConnection& db) {
        const PostgresRows rows =
            serverId != nullptr
                ? db.run("list_server",
                         (clientRecords + "WHERE c.server_id = $1 ORDER BY c.id").c_str(),
                         PostgresParams().bytes(*serverId))
                : db.run("list_all", (clientRecords + "ORDER BY c.server_id, c.id").c_str());
        records.clear();
        for (int row = 0; row < rows.size(); ++row) {
            records.push_back(readRecord(rows, row));
        }
    });
    return records;
}

std::optional<Service::ClientRecord> PostgresStore::removeClient(const std::string& serverId,
                                                                 const std::string& clientId) {
    std::optional<Service::ClientRecord> removed;
    transaction([&](PostgresConnection& db) {
        removed.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        removeRow(db, id, record, limits_);
        countDown(db, 1);
        removed = std::move(record);
    });
    return removed;
}

std::optional<Service::ClientRecord> PostgresStore::purgeQueue(const std::string& serverId,
                                                               const std::string& clientId) {
    std::optional<Service::ClientRecord> purged;
    transaction([&](PostgresConnection& db) {
        purged.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        db.run("drop_queue", "SELECT quorvane_drop($1, $2::integer)",
               PostgresParams().integer(id).integer(shardOf(serverId)));
        db.run("purge_counted", "UPDATE quorvane_clients SET queued_bytes = 0 WHERE id = $1",
               PostgresParams().integer(id));
        purged = std::move(record);
    });
    return purged;
}

std::vector<Service::ClientRecord> PostgresStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<Service::ClientRecord> expired;
    const std::int64_t limit = unused.count();
    transaction([&](PostgresConnection& db) {
        expired.clear();
        const PostgresRows groups =
            db.run("stale_groups",
                   "SELECT DISTINCT server_id FROM quorvane_clients WHERE last_used < "
                   "quorvane_now() - $1 ORDER BY server_id",
                   PostgresParams().integer(limit));
        std::vector<std::string> serverIds;
        std::vector<const std::string*> locked;
        serverIds.reserve(static_cast<std::size_t>(groups.size()));
        for (int row = 0; row < groups.size(); ++row) {
            serverIds.push_back(groups.bytes(row, 0));
            locked.push_back(&serverIds.back());
        }
        db.run("lock_groups", lockKeysSql,
               PostgresParams().text(integerArrayOf(lockKeysOf(locked))));
        for (const std::string& serverId : serverIds) {
            const PostgresRows stale =
                db.run("stale_clients",
                       (clientRecords + "WHERE c.server_id = $1 AND c.last_used < "
                                        "quorvane_now() - $2 ORDER BY c.id")
                           .c_str(),
                       PostgresParams().bytes(serverId).integer(limit));
            for (int row = 0; row < stale.size(); ++row) {
                expired.push_back(readRecord(stale, row));
                removeRow(db, stale.integer(row, 0), expired.back(), limits_);
            }
        }
        if (!expired.empty()) {
            countDown(db, static_cast<std::int64_t>(expired.size()));
        }
    });
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Stores
