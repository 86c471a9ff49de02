-- The content database's layout (user version 4). Run whole at every open: every statement
-- is idempotent, so an existing file only gets its settings; a new file gets every table.
-- The indexes on documents are made after the migrations, not here.
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA temp_store = MEMORY;
PRAGMA cache_size = -65536;
PRAGMA mmap_size = 268435456;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS folders (
    id            INTEGER PRIMARY KEY,
    path          TEXT UNIQUE NOT NULL,
    added_at      INTEGER NOT NULL,
    last_cache_ts INTEGER NOT NULL DEFAULT 0,
    needs_reindex INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS documents (
    id          INTEGER PRIMARY KEY,
    folder_id   INTEGER NOT NULL,
    path        TEXT UNIQUE NOT NULL,
    ext         TEXT NOT NULL,
    mtime       INTEGER NOT NULL,
    ctime       INTEGER NOT NULL DEFAULT 0,
    size        INTEGER NOT NULL,
    indexed_at  INTEGER NOT NULL,
    has_content INTEGER NOT NULL DEFAULT 0,
    is_dir      INTEGER NOT NULL DEFAULT 0,
    name        TEXT,
    FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
);

-- Columns are addressed by position (snippets from column 1, weights per column): new
-- columns may only ever be added after content_ng. Prefixes of one to four characters have
-- indexes of their own (DOC_FTS_OPTIONS in schema.h; older files are rebuilt at open).
CREATE VIRTUAL TABLE IF NOT EXISTS doc_fts USING fts5(
    title,
    content,
    title_ng,
    content_ng,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '1 2 3 4'
);

CREATE TABLE IF NOT EXISTS folder_usn (
    folder_id  INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
    journal_id INTEGER NOT NULL,
    usn        INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS run_history (
    path     TEXT PRIMARY KEY,
    count    INTEGER NOT NULL,
    last_run INTEGER NOT NULL
);

-- Documents whose extraction worker was ended from outside (a kill by the user, the kernel's
-- out-of-memory killer) every time it had them, with the file's size and mtime then: after a few
-- such deaths in a row on an unchanged file it is not read again until it changes. Added to older
-- files by this script at their next open; it needs no other migration step.
CREATE TABLE IF NOT EXISTS outside_deaths (
    path      TEXT PRIMARY KEY,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    size      INTEGER NOT NULL,
    mtime     INTEGER NOT NULL,
    deaths    INTEGER NOT NULL
);
