import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import type { MomentTag, SourceAlias, SourceOrderEntry, SourceOrderItem, Tag, TradeSummary } from "../../bridge/types";
import { TagPicker } from "../../library/tags/TagPicker";
import { platformWords } from "../../platform/platform";
import { AudioTracks } from "../feeds/AudioTracks";
import { type FeedChip, FeedOrderChips } from "../feeds/FeedOrderChips";
import { FeedPlayer } from "../feeds/FeedPlayer";
import {
  blockedText,
  dropTile,
  effectiveOrder,
  feedIdentity,
  feedLabel,
  mergeSavedOrder,
  orderClips,
} from "../feeds/feedOrder";
import { type FeedZoom, loadZoom, saveZoom } from "../feeds/zoom";
import { clampTime, clipOffsets, formatClock } from "../playback/playbackController";
import { usePlaybackController } from "../playback/usePlaybackController";
import { RestartIcon } from "../../shared/icons";
import { isTypingTarget } from "../../shared/keys";
import { jumpTarget, laneFractions } from "./lane";
import { SEEK_STEP, Scrubber, TimeCode, TimeScale } from "./Scrubber";
import { TradeLane } from "./TradeLane";

export const RATES = [0.5, 1, 2, 3, 4] as const;

export const isSoundTrack = (sourceId: string) => sourceId.startsWith("audio-");

/** Equal columns for the tiles shown: 1, 2 for two to four, 3 from five. */
export function columnsFor(visible: number): number {
  if (visible <= 1) return 1;
  return visible <= 4 ? 2 : 3;
}

export interface ReplayDeckProps {
  trade: TradeSummary;
  moments: readonly MomentTag[];
  onAddMoment: (t: number, label: string) => Promise<void>;
  /** Receives the deck's seek function while it is shown, and null when it goes. */
  seekApi: (seek: ((t: number) => void) | null) => void;
  tags: Tag[];
  tagLibrary: Tag[];
  onTagsChange: (tags: Tag[]) => void;
  onTagLibraryChange: () => void;
  onShareError: () => void;
  onPlay: () => void;
}

/** Every feed of the trade on one clock, with the replay controls under them. */
export function ReplayDeck({
  trade,
  moments,
  onAddMoment,
  seekApi,
  tags,
  tagLibrary,
  onTagsChange,
  onTagLibraryChange,
  onShareError,
  onPlay,
}: ReplayDeckProps) {
  const videoFeeds = useMemo(() => trade.clips.filter((c) => !isSoundTrack(c.source_id)), [trade.clips]);
  const soundTracks = useMemo(() => trade.clips.filter((c) => isSoundTrack(c.source_id)), [trade.clips]);

  const [live, setLive] = useState<SourceOrderItem[]>([]);
  const [saved, setSaved] = useState<SourceOrderEntry[]>([]);
  const [aliases, setAliases] = useState<SourceAlias[]>([]);
  const [override, setOverride] = useState<string[] | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [rate, setRateState] = useState(1);
  const [focused, setFocused] = useState<string | null>(null);
  const [failed, setFailed] = useState<ReadonlySet<string>>(() => new Set());
  const [pendingTime, setPendingTime] = useState<number | null>(null);
  const [pendingLabel, setPendingLabel] = useState("");
  const [zooms, setZooms] = useState<Record<string, FeedZoom>>(() =>
    Object.fromEntries(videoFeeds.map((f) => [f.source_id, loadZoom(f.source_id)])),
  );
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // The three ordering lists: on opening, and again after each saved or reset order.
  const reloadOrder = useCallback(() => {
    bridge.sourceOrder().then(
      (v) => !gone.current && setLive(v),
      (e: unknown) => console.error("sourceOrder failed:", e),
    );
    bridge.savedSourceOrder().then(
      (v) => !gone.current && setSaved(v),
      (e: unknown) => console.error("savedSourceOrder failed:", e),
    );
    bridge.listSourceAliases().then(
      (v) => !gone.current && setAliases(v),
      (e: unknown) => console.error("listSourceAliases failed:", e),
    );
  }, []);
  useEffect(reloadOrder, [reloadOrder]);

  const displayFeeds = useMemo(() => {
    if (override) {
      const byId = new Map(videoFeeds.map((f) => [f.source_id, f]));
      const ordered = override.map((id) => byId.get(id)).filter((f) => f !== undefined);
      if (ordered.length === videoFeeds.length) return ordered;
    }
    return orderClips(videoFeeds, effectiveOrder(saved, live));
  }, [override, videoFeeds, saved, live]);

  const media = useMemo(() => [...displayFeeds, ...soundTracks], [displayFeeds, soundTracks]);
  const offsets = useMemo(() => clipOffsets(media), [media]);
  const onEnded = useCallback(() => setPlaying(false), []);
  const playback = usePlaybackController(media.length, offsets, onEnded, onPlay);
  const { duration, seek, clock } = playback;
  const seekable = Number.isFinite(duration) && duration > 0;

  useEffect(() => {
    seekApi((t) => seek(clampTime(t, duration)));
    return () => seekApi(null);
  }, [seekApi, seek, duration]);

  const allFailed = videoFeeds.length > 0 && videoFeeds.every((f) => failed.has(f.source_id));
  const lane = laneFractions(trade, videoFeeds, duration);
  const jumpsAvailable = lane.clipTime && !allFailed;
  const predatesAnchoring = videoFeeds.length > 0 && videoFeeds.every((f) => f.footage_start_ts === null);
  const jumpTitle = (name: string) =>
    jumpsAvailable ? name : predatesAnchoring ? "Clip predates timestamp anchoring" : "Jump unavailable";

  const togglePlay = () => {
    if (playing) {
      playback.pause();
      setPlaying(false);
    } else {
      playback.play();
      setPlaying(true);
    }
  };

  const jump = (mark: "entry" | "exit") => {
    const target = jumpTarget(lane, mark, duration);
    if (target !== null) seek(target);
  };

  // The page-wide replay keys: registered once, reading the latest values.
  const keys = useRef({ togglePlay, seek, clock, seekable, duration, lane });
  useEffect(() => {
    keys.current = { togglePlay, seek, clock, seekable, duration, lane };
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      if (isTypingTarget(e.target) || (e.target instanceof HTMLElement && e.target.tagName === "BUTTON")) return;
      const k = keys.current;
      if (e.key === " " || e.key === "Spacebar") {
        e.preventDefault();
        k.togglePlay();
      } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && k.seekable) {
        e.preventDefault();
        const by = e.key === "ArrowLeft" ? -SEEK_STEP : SEEK_STEP;
        k.seek(clampTime(k.clock.get() + by, k.duration));
      } else if (e.key === "e" || e.key === "E" || e.key === "x" || e.key === "X") {
        const target = jumpTarget(k.lane, e.key.toLowerCase() === "e" ? "entry" : "exit", k.duration);
        if (target === null) return;
        e.preventDefault();
        k.seek(target);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const ids = displayFeeds.map((f) => f.source_id);
  const identities = displayFeeds.map((f) => feedIdentity(f, live, aliases));

  const reorder = (next: string[]) => {
    const feeds = next.map((id) => displayFeeds.find((f) => f.source_id === id));
    if (feeds.length !== displayFeeds.length || feeds.some((f) => f === undefined)) return;
    const entries = feeds.map((f) => feedIdentity(f as (typeof displayFeeds)[number], live, aliases));
    if (entries.some((x) => x === null)) return;
    setOverride(next);
    bridge.setSourceOrder(mergeSavedOrder(saved, entries as SourceOrderEntry[])).then(reloadOrder, (e: unknown) =>
      console.error("setSourceOrder failed:", e),
    );
  };

  const resetOrder = () => {
    setOverride(null);
    bridge.clearSourceOrder().then(reloadOrder, (e: unknown) => console.error("clearSourceOrder failed:", e));
  };

  const chips: FeedChip[] = displayFeeds.map((f, i) => ({
    key: f.source_id,
    label: feedLabel(f),
    ...(identities[i] === null ? { blocked: blockedText(f.source_id) } : {}),
  }));

  const changeZoom = (sourceId: string, z: FeedZoom) => {
    setZooms((all) => ({ ...all, [sourceId]: z }));
    saveZoom(sourceId, z);
  };

  const share = () => {
    const clip = displayFeeds.find((f) => f.source_id === focused) ?? displayFeeds[0];
    if (!clip) return;
    bridge.revealClipFolder(clip.path).then(
      () => bridge.track("feature_used", { feature: "share_clip" }),
      (e: unknown) => {
        console.error("revealClipFolder failed:", e);
        if (!gone.current) onShareError();
      },
    );
  };

  const pin = () => {
    const label = pendingLabel.trim();
    if (pendingTime === null || label === "") return;
    onAddMoment(pendingTime, label).then(
      () => {
        if (gone.current) return;
        setPendingTime(null);
        setPendingLabel("");
      },
      () => {
        // The entry row stays open with the label kept; the review shows the failure.
      },
    );
  };

  const visible = focused !== null ? 1 : displayFeeds.length;
  const many = displayFeeds.length > 1;
  const ready = trade.clip_status === "ready";
  const canShare = ready && videoFeeds.length > 0;
  const fileManager = platformWords().fileManager;

  return (
    <section className="deck">
      <div className={`deck-stage deck-stage--cols-${columnsFor(visible)}`}>
        {displayFeeds.map((clip, i) => (
          <FeedPlayer
            key={clip.source_id}
            clip={clip}
            feedNo={i + 1}
            hidden={focused !== null && focused !== clip.source_id}
            failed={failed.has(clip.source_id)}
            onError={() => setFailed((s) => (s.has(clip.source_id) ? s : new Set([...s, clip.source_id])))}
            videoRef={playback.setRef(i)}
            zoom={zooms[clip.source_id] ?? loadZoom(clip.source_id)}
            onZoomChange={(z) => changeZoom(clip.source_id, z)}
            drag={
              many
                ? {
                    blocked: identities[i] === null ? blockedText(clip.source_id) : null,
                    onStart: () => setDragged(clip.source_id),
                    onDrop: () => {
                      if (dragged !== null && dragged !== clip.source_id) reorder(dropTile(ids, dragged, clip.source_id));
                      setDragged(null);
                    },
                  }
                : undefined
            }
          />
        ))}
      </div>

      <section className="deck-controls" aria-label="Replay controls">
        <div className="deck-row">
          <TimeCode clock={clock} duration={duration} />
          <div className="deck-transport">
            <button
              type="button"
              className="btn btn--small"
              aria-label="Restart"
              title="Restart"
              disabled={allFailed}
              onClick={() => seek(0)}
            >
              <RestartIcon />
            </button>
            <button
              type="button"
              className="btn btn--primary btn--small deck-play"
              aria-label={playing ? "Pause" : "Play"}
              title="Play / Pause"
              disabled={allFailed}
              onClick={togglePlay}
            >
              {playing ? "❚❚" : "▶"}
            </button>
            <button
              type="button"
              className="btn btn--small"
              aria-label="Jump to entry (E)"
              title={jumpTitle("Jump to entry (E)")}
              disabled={!jumpsAvailable}
              onClick={() => jump("entry")}
            >
              IN
            </button>
            <button
              type="button"
              className="btn btn--small"
              aria-label="Jump to exit (X)"
              title={jumpTitle("Jump to exit (X)")}
              disabled={!jumpsAvailable}
              onClick={() => jump("exit")}
            >
              OUT
            </button>
          </div>
          {many && (
            <FeedOrderChips
              title=""
              layout="inline"
              chips={chips}
              onReorder={(next) => reorder(next.map((c) => c.key))}
              onReset={saved.length > 0 ? resetOrder : undefined}
            />
          )}
          <div className="deck-tools">
            {many && (
              <div className="deck-visible" role="group" aria-label="Visible feeds">
                <button
                  type="button"
                  className="btn btn--small"
                  aria-pressed={focused === null}
                  title="Show every feed"
                  onClick={() => setFocused(null)}
                >
                  All
                </button>
                {displayFeeds.map((f, i) => (
                  <button
                    key={f.source_id}
                    type="button"
                    className="btn btn--small"
                    aria-pressed={focused === f.source_id}
                    aria-label={`Show only feed ${i + 1} — ${feedLabel(f)}`}
                    title={feedLabel(f)}
                    onClick={() => setFocused(f.source_id)}
                  >
                    {i + 1}
                  </button>
                ))}
              </div>
            )}
            <button
              type="button"
              className="btn btn--small"
              disabled={!canShare}
              title={ready ? `Open this trade's clip folder in ${fileManager}` : "Clip still processing"}
              onClick={share}
            >
              <span aria-hidden="true">↗</span> Share Clip
            </button>
            <TagPicker
              tags={tags}
              library={tagLibrary}
              onTagsChange={onTagsChange}
              onLibraryChange={onTagLibraryChange}
              dropUp
              placeholder="Tag Trade"
            />
            <button
              type="button"
              className="btn btn--small"
              title="Pin this moment on the scrubber (label it, jump back anytime)"
              disabled={!seekable || pendingTime !== null}
              onClick={() => {
                setPendingTime(clock.get());
                setPendingLabel("");
              }}
            >
              <span aria-hidden="true">⚑</span> Tag moment
            </button>
            <div className="deck-rates" role="group" aria-label="Playback speed">
              {RATES.map((r) => (
                <button
                  key={r}
                  type="button"
                  className="btn btn--small"
                  aria-pressed={rate === r}
                  onClick={() => {
                    setRateState(r);
                    playback.setRate(r);
                  }}
                >
                  {r}×
                </button>
              ))}
            </div>
          </div>
        </div>

        <AudioTracks clips={soundTracks} setRef={playback.setRef} baseIndex={displayFeeds.length} />

        {pendingTime !== null && (
          <div className="deck-moment">
            <span className="mono">{formatClock(pendingTime)}</span>
            <input
              // The row is opened by a press of Tag moment; typing starts at once.
              autoFocus
              className="deck-moment-label"
              aria-label="Moment label"
              placeholder="What happened at this moment?"
              value={pendingLabel}
              onChange={(e) => setPendingLabel(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  pin();
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  setPendingTime(null);
                }
              }}
            />
            <button type="button" className="btn btn--primary btn--small" disabled={pendingLabel.trim() === ""} onClick={pin}>
              Pin it
            </button>
            <button type="button" className="btn btn--quiet btn--small" onClick={() => setPendingTime(null)}>
              Cancel
            </button>
          </div>
        )}

        <Scrubber clock={clock} duration={duration} seekable={seekable} moments={moments} seek={seek} />
        <TradeLane trade={trade} lane={lane} duration={duration} seekable={seekable} seek={seek} />
        <TimeScale duration={duration} seekable={seekable} />
      </section>
    </section>
  );
}
