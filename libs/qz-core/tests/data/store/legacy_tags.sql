-- Only the older link table, trade_tags(trade_id, tag) naming tags by text; opening creates the
-- rest. The cases add their own links.
CREATE TABLE trade_tags (trade_id TEXT NOT NULL, tag TEXT NOT NULL, PRIMARY KEY (trade_id, tag));
