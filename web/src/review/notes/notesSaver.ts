// Saves of a trade's notes go one at a time per trade: while one is under way a newer record
// waits, replacing any record already waiting, so the core stores the records in the order the
// user made them and the last one wins. The queue outlives the panel: notes typed just before
// leaving the review are still stored.

import { bridge } from "../../bridge/commandBridge";
import type { TradeNotes } from "../../bridge/types";

export type SaveOutcome = "saved" | "replaced";

type Send = (tradeId: string, notes: TradeNotes) => Promise<void>;

interface Waiting {
  notes: TradeNotes;
  resolve: (outcome: SaveOutcome) => void;
  reject: (error: unknown) => void;
}

interface Lane {
  busy: boolean;
  waiting: Waiting | null;
  idle: (() => void)[];
}

export class NotesSaveQueue {
  private lanes = new Map<string, Lane>();

  constructor(private readonly send: Send) {}

  /** Resolves "saved" once stored, "replaced" when a newer record took its place; rejects on failure. */
  save(tradeId: string, notes: TradeNotes): Promise<SaveOutcome> {
    const lane = this.lane(tradeId);
    return new Promise<SaveOutcome>((resolve, reject) => {
      if (lane.busy) {
        lane.waiting?.resolve("replaced");
        lane.waiting = { notes, resolve, reject };
        return;
      }
      this.run(tradeId, lane, { notes, resolve, reject });
    });
  }

  /** Resolves once no save of the trade is under way or waiting. */
  settled(tradeId: string): Promise<void> {
    const lane = this.lanes.get(tradeId);
    if (!lane || !lane.busy) return Promise.resolve();
    return new Promise((resolve) => lane.idle.push(resolve));
  }

  private lane(tradeId: string): Lane {
    let lane = this.lanes.get(tradeId);
    if (!lane) {
      lane = { busy: false, waiting: null, idle: [] };
      this.lanes.set(tradeId, lane);
    }
    return lane;
  }

  private run(tradeId: string, lane: Lane, job: Waiting): void {
    lane.busy = true;
    let sent: Promise<void>;
    try {
      sent = this.send(tradeId, job.notes);
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent.then(
      () => job.resolve("saved"),
      (e: unknown) => job.reject(e),
    ).finally(() => {
      const next = lane.waiting;
      lane.waiting = null;
      if (next) {
        this.run(tradeId, lane, next);
        return;
      }
      lane.busy = false;
      this.lanes.delete(tradeId);
      for (const done of lane.idle.splice(0)) done();
    });
  }
}

/** The page's one queue of notes saves. */
export const notesSaves = new NotesSaveQueue((tradeId, notes) => bridge.setTradeNotes(tradeId, notes));
