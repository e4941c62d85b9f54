-- A journal from before the watched mark and the clip footage start: trades carry the excursion
-- columns, clips the source label and process name, and tags are linked by id.
CREATE TABLE trades (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'trade',
  instrument TEXT NOT NULL,
  account TEXT NOT NULL,
  direction TEXT NOT NULL,
  entry_ts TEXT NOT NULL,
  exit_ts TEXT NOT NULL,
  size_peak INTEGER NOT NULL,
  pnl_points REAL NOT NULL,
  pnl_estimated INTEGER NOT NULL
, note TEXT, clip_status TEXT NOT NULL DEFAULT 'ready', entry_avg_price REAL, mfe_points REAL, mae_points REAL, mfe_at TEXT, mae_at TEXT, excursion_partial INTEGER NOT NULL DEFAULT 0);
CREATE TABLE clips (
  trade_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  path TEXT NOT NULL,
  start_ts TEXT NOT NULL,
  end_ts TEXT NOT NULL,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  partial INTEGER NOT NULL DEFAULT 0,
  truncated INTEGER NOT NULL DEFAULT 0, source_label TEXT, process_name TEXT,
  PRIMARY KEY (trade_id, source_id)
);
CREATE TABLE tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  color TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE trade_tags (trade_id TEXT NOT NULL, tag_id TEXT NOT NULL, PRIMARY KEY (trade_id, tag_id));
CREATE INDEX idx_trade_tags_tag_id ON trade_tags(tag_id);

INSERT INTO trades VALUES
  ('t1', 'trade', 'MNQ 03-25', 'acc-1', 'long', '2025-01-06T14:30:00+00:00', '2025-01-06T14:31:00+00:00', 1, 4.0, 0,
   NULL, 'ready', 21000.0, 6.0, -1.5, '2025-01-06T14:30:40+00:00', '2025-01-06T14:30:05+00:00', 0),
  ('t2', 'tagged_moment', 'TAG', 'TAG', 'long', '2025-01-06T15:00:00+00:00', '2025-01-06T15:01:00+00:00', 0, 0.0, 0,
   'nice reclaim', 'no_footage', 0.0, NULL, NULL, NULL, NULL, 0);
INSERT INTO clips VALUES
  ('t1', 'monitor-1', '/data/clips/t1/monitor-1.mp4', '2025-01-06T14:29:30+00:00', '2025-01-06T14:31:15+00:00',
   'MNQ long +4.00', 'trade', 0, 1, 'Main', NULL);
INSERT INTO tags VALUES ('9b2f1c7e-4a8d-4e3b-9c1a-2d5e6f708192', 'A+', 'emerald', 0, '2025-01-02T10:00:00+00:00');
INSERT INTO trade_tags VALUES ('t1', '9b2f1c7e-4a8d-4e3b-9c1a-2d5e6f708192');
