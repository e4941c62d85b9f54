-- The oldest journal form: trades and clips before any added column, the trade-to-tag links by
-- tag text, and none of the later tables.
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
);
CREATE TABLE clips (
  trade_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  path TEXT NOT NULL,
  start_ts TEXT NOT NULL,
  end_ts TEXT NOT NULL,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  partial INTEGER NOT NULL DEFAULT 0,
  truncated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (trade_id, source_id)
);
CREATE TABLE fills (
  fill_id TEXT PRIMARY KEY,
  instrument TEXT NOT NULL,
  account TEXT NOT NULL,
  side TEXT NOT NULL,
  size INTEGER NOT NULL,
  price REAL NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE trade_tags (trade_id TEXT NOT NULL, tag TEXT NOT NULL, PRIMARY KEY (trade_id, tag));

INSERT INTO trades VALUES
  ('t1', 'trade', 'MNQ 03-25', 'acc-1', 'long', '2024-11-04T14:30:00+00:00', '2024-11-04T14:32:10+00:00', 2, 8.5, 0),
  ('t2', 'trade', 'ES 03-25', 'acc-1', 'short', '2024-11-04T15:00:00.250+00:00', '2024-11-04T15:03:00+00:00', 1, -3.25, 1);
INSERT INTO clips VALUES
  ('t1', 'monitor-1', '/home/u/.local/share/Velto/clips/t1/monitor-1.mp4', '2024-11-04T14:29:30+00:00',
   '2024-11-04T14:32:25+00:00', 'MNQ long +8.50', 'trade', 0, 0);
INSERT INTO fills VALUES
  ('f1', 'MNQ 03-25', 'acc-1', 'buy', 2, 21000.25, '2024-11-04T14:30:00+00:00'),
  ('f2', 'MNQ 03-25', 'acc-1', 'sell', 2, 21004.5, '2024-11-04T14:32:10+00:00');
INSERT INTO settings VALUES ('app', '{"lead_in_secs":20}');
INSERT INTO trade_tags VALUES ('t1', 'breakout'), ('t2', 'fomo'), ('t2', 'breakout');
