-- Version 1, "initial": the first schema of the local store. Every statement carries
-- IF NOT EXISTS so the script also succeeds against a partly built database. Nothing in the
-- program reads or writes these tables besides schema_version.

CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER NOT NULL PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS journal_entries_local (
  local_id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT UNIQUE,
  user_id TEXT NOT NULL,
  title TEXT,
  content TEXT NOT NULL,
  mood INTEGER,
  is_private INTEGER NOT NULL DEFAULT 1,
  tags_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  sync_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (sync_state IN ('pending','synced','conflict','dead')),
  conflict_id TEXT REFERENCES conflict_queue(conflict_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_journal_user_updated
  ON journal_entries_local(user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_journal_sync_state
  ON journal_entries_local(sync_state) WHERE sync_state != 'synced';

CREATE TABLE IF NOT EXISTS mood_entries_local (
  local_id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT UNIQUE,
  user_id TEXT NOT NULL,
  score INTEGER NOT NULL CHECK (score BETWEEN 1 AND 10),
  note TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  sync_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (sync_state IN ('pending','synced','conflict','dead')),
  conflict_id TEXT REFERENCES conflict_queue(conflict_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_mood_user_created
  ON mood_entries_local(user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mood_sync_state
  ON mood_entries_local(sync_state) WHERE sync_state != 'synced';

CREATE TABLE IF NOT EXISTS meditation_logs_local (
  local_id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT UNIQUE,
  user_id TEXT NOT NULL,
  duration_s INTEGER NOT NULL CHECK (duration_s >= 0),
  type TEXT NOT NULL,
  track_name TEXT,
  completed INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  sync_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (sync_state IN ('pending','synced','conflict','dead')),
  conflict_id TEXT REFERENCES conflict_queue(conflict_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_meditation_user_created
  ON meditation_logs_local(user_id, created_at DESC);

CREATE TABLE IF NOT EXISTS astrology_charts_cache (
  server_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  chart_kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  expires_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_chart_user ON astrology_charts_cache(user_id);

CREATE TABLE IF NOT EXISTS astrology_profile_local (
  user_id TEXT PRIMARY KEY NOT NULL,
  date_of_birth TEXT,
  birth_time TEXT,
  birth_place TEXT,
  zodiac_sign TEXT,
  updated_at INTEGER NOT NULL,
  sync_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (sync_state IN ('pending','synced','conflict','dead'))
);

CREATE TABLE IF NOT EXISTS attachments_local (
  local_id TEXT PRIMARY KEY NOT NULL,
  server_url TEXT,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
  duration_ms INTEGER,
  storage_path TEXT NOT NULL,
  exif_stripped INTEGER NOT NULL DEFAULT 0,
  upload_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (upload_state IN ('pending','uploaded','failed','dead')),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_upload_state
  ON attachments_local(upload_state) WHERE upload_state != 'uploaded';

CREATE TABLE IF NOT EXISTS ai_messages_local (
  local_id TEXT PRIMARY KEY NOT NULL,
  server_id TEXT UNIQUE,
  user_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user','assistant','system')),
  content TEXT NOT NULL,
  is_voice INTEGER NOT NULL DEFAULT 0,
  attachment_id TEXT REFERENCES attachments_local(local_id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER,
  sync_state TEXT NOT NULL DEFAULT 'pending'
    CHECK (sync_state IN ('pending','synced','conflict','dead'))
);
CREATE INDEX IF NOT EXISTS idx_ai_conversation
  ON ai_messages_local(conversation_id, created_at);

CREATE TABLE IF NOT EXISTS write_ahead_queue (
  op_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  entity TEXT NOT NULL,
  op_kind TEXT NOT NULL CHECK (op_kind IN ('create','update','delete')),
  target_local_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error_code TEXT,
  state TEXT NOT NULL DEFAULT 'queued'
    CHECK (state IN ('queued','in_flight','conflict','dead','done'))
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_waq_user_seq ON write_ahead_queue(user_id, seq);
CREATE INDEX IF NOT EXISTS idx_waq_due
  ON write_ahead_queue(state, next_attempt_at) WHERE state = 'queued';
CREATE INDEX IF NOT EXISTS idx_waq_target ON write_ahead_queue(entity, target_local_id);

CREATE TABLE IF NOT EXISTS conflict_queue (
  conflict_id TEXT PRIMARY KEY NOT NULL,
  op_id TEXT NOT NULL UNIQUE REFERENCES write_ahead_queue(op_id) ON DELETE CASCADE,
  entity TEXT NOT NULL,
  local_payload TEXT NOT NULL,
  remote_payload TEXT NOT NULL,
  detected_at INTEGER NOT NULL,
  resolved_at INTEGER,
  resolution TEXT CHECK (resolution IN ('keep_local','keep_remote','merge'))
);
CREATE INDEX IF NOT EXISTS idx_conflict_unresolved
  ON conflict_queue(detected_at) WHERE resolved_at IS NULL;

CREATE TABLE IF NOT EXISTS dead_letter_queue (
  op_id TEXT PRIMARY KEY NOT NULL REFERENCES write_ahead_queue(op_id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  last_error_code TEXT NOT NULL,
  last_error_message TEXT,
  attempts INTEGER NOT NULL,
  moved_at INTEGER NOT NULL,
  user_acknowledged INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_dlq_user_unack
  ON dead_letter_queue(user_id) WHERE user_acknowledged = 0;

CREATE TABLE IF NOT EXISTS audit_log_local (
  audit_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT,
  category TEXT NOT NULL CHECK (category IN ('auth','sync','update','crisis_detected',
    'local_store_integrity_error','csp_violation','update_signature_failed','telemetry_consent')),
  action TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  occurred_at INTEGER NOT NULL,
  exported INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_audit_unexported
  ON audit_log_local(occurred_at) WHERE exported = 0;

CREATE TABLE IF NOT EXISTS sync_state (
  user_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  last_pulled_at INTEGER,
  last_cursor TEXT,
  PRIMARY KEY (user_id, entity)
);

CREATE TABLE IF NOT EXISTS notification_cache (
  server_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  data_json TEXT,
  is_read INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER,
  fetched_at INTEGER NOT NULL,
  shown_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_notif_unread
  ON notification_cache(user_id, fetched_at DESC) WHERE is_read = 0;

CREATE TABLE IF NOT EXISTS telemetry_consent_log (
  consent_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  opted_in INTEGER NOT NULL,
  app_version TEXT NOT NULL,
  os TEXT NOT NULL,
  os_version TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  exported INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_consent_unexported
  ON telemetry_consent_log(occurred_at) WHERE exported = 0;
