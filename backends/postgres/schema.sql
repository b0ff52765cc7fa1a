-- The store of the PostgreSQL client library (postgres_client.cc), created
-- once in a new cluster by pg-server.sh through `postgres --single -j`: each
-- statement ends with a semicolon and a blank line and holds no blank line.
-- Bodies and ids are bytea, so both come back byte for byte (no jsonb, no
-- encoding checks). No foreign keys: every write would lock its collection's
-- row, and the functions below keep the tables consistent themselves.
CREATE TABLE tw_projects (name text PRIMARY KEY);

INSERT INTO tw_projects VALUES ('default');

CREATE TABLE tw_collections (
  project text NOT NULL,
  name text NOT NULL,
  residency text NOT NULL CHECK (residency IN ('pinned', 'evictable')),
  PRIMARY KEY (project, name));

CREATE TABLE tw_documents (
  project text NOT NULL,
  collection text NOT NULL,
  id bytea NOT NULL,
  body bytea NOT NULL,
  revision bigint NOT NULL,
  PRIMARY KEY (project, collection, id));

CREATE SEQUENCE tw_revision;

-- A write in one transaction: the project check, the collection (created
-- evictable when new), the document and its revision. outcome: written,
-- identical (an insert of the stored body; rev is the stored revision),
-- conflict (an insert of another body) or no-project. A read-only session (a
-- standby) is refused before anything is read, so that no write succeeds there.
CREATE FUNCTION tw_write(mode text, p text, c text, doc_id bytea, doc bytea, OUT outcome text, OUT rev bigint)
LANGUAGE plpgsql AS $$
DECLARE
  stored bytea;
BEGIN
  IF current_setting('transaction_read_only') = 'on' THEN
    RAISE EXCEPTION 'cannot write in a read-only transaction (a standby)' USING ERRCODE = 'read_only_sql_transaction';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM tw_projects WHERE name = p) THEN
    outcome := 'no-project';
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM tw_collections WHERE project = p AND name = c) THEN
    INSERT INTO tw_collections VALUES (p, c, 'evictable') ON CONFLICT DO NOTHING;
  END IF;
  IF mode = 'upsert' THEN
    INSERT INTO tw_documents VALUES (p, c, doc_id, doc, nextval('tw_revision'))
      ON CONFLICT (project, collection, id) DO UPDATE SET body = EXCLUDED.body, revision = EXCLUDED.revision
      RETURNING revision INTO rev;
    outcome := 'written';
    RETURN;
  END IF;
  -- Looked up first, so that a repeated insert takes no revision; the loop
  -- covers an insert of the same id committed between the two statements.
  LOOP
    SELECT body, revision INTO stored, rev FROM tw_documents WHERE project = p AND collection = c AND id = doc_id;
    IF FOUND THEN
      outcome := CASE WHEN stored = doc THEN 'identical' ELSE 'conflict' END;
      RETURN;
    END IF;
    INSERT INTO tw_documents VALUES (p, c, doc_id, doc, nextval('tw_revision'))
      ON CONFLICT DO NOTHING RETURNING revision INTO rev;
    IF FOUND THEN
      outcome := 'written';
      RETURN;
    END IF;
  END LOOP;
END
$$;

-- 1 when created, 0 when it existed (its residency unchanged), -1 when the project is unknown.
CREATE FUNCTION tw_create_collection(p text, c text, res text) RETURNS integer
LANGUAGE plpgsql AS $$
BEGIN
  IF current_setting('transaction_read_only') = 'on' THEN
    RAISE EXCEPTION 'cannot write in a read-only transaction (a standby)' USING ERRCODE = 'read_only_sql_transaction';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM tw_projects WHERE name = p) THEN
    RETURN -1;
  END IF;
  INSERT INTO tw_collections VALUES (p, c, res) ON CONFLICT DO NOTHING;
  IF FOUND THEN
    RETURN 1;
  END IF;
  RETURN 0;
END
$$;
