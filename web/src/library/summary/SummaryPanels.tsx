import type { ReactNode } from "react";
import { PointsValue } from "../../shared/PointsValue";
import { formatDuration } from "../../shared/formats";
import { ChipList } from "./summaryParts";
import {
  MIN_SAMPLE,
  type ScorecardRow,
  type WindowBucket,
  anecdoteNote,
  estimatedNote,
  winRateText,
} from "./summaryCompute";

function Cell({ dim, note, children }: { dim: boolean; note?: string; children: ReactNode }) {
  return (
    <td className={dim ? "sum-stat--dim" : undefined} title={note}>
      {children}
    </td>
  );
}

const points2 = (v: number | null) => (v === null ? "—" : <PointsValue points={v} decimals={2} />);

export interface TimeOfDayPanelProps {
  periodLabel: string;
  sessions: readonly WindowBucket[];
  weekdays: readonly WindowBucket[];
  pointColumns: boolean;
}

export function TimeOfDayPanel({ periodLabel, sessions, weekdays, pointColumns }: TimeOfDayPanelProps) {
  const thin = sessions.some((b) => b.trades > 0 && b.wins + b.losses < MIN_SAMPLE);
  const days = weekdays.filter((b) => b.window.id !== "dow-6" || b.trades > 0);
  return (
    <section className="sum-panel" aria-label="Time of day">
      <div className="sum-panel-head">
        <h2 className="sum-panel-title">Time of day</h2>
        <span className="sum-panel-sub">{periodLabel} · sessions in ET</span>
      </div>
      <table className="sum-table">
        <thead>
          <tr>
            <th>Session</th>
            <th>Trades</th>
            <th>W–L</th>
            <th>Win rate</th>
            {pointColumns && (
              <>
                <th>Avg win</th>
                <th>Avg loss</th>
                <th>Expectancy</th>
              </>
            )}
            <th>Net by symbol</th>
          </tr>
        </thead>
        <tbody>
          {sessions.map((b) => {
            const decided = b.wins + b.losses;
            const dim = decided < MIN_SAMPLE;
            const note = estimatedNote(b.estimatedCount);
            return (
              <tr key={b.window.id}>
                <td>
                  <div>{b.window.label}</div>
                  <div className="sum-sub">{b.window.sub}</div>
                </td>
                <td className="mono">
                  {b.trades === 0 ? "—" : b.trades}
                  {b.estimatedCount > 0 && (
                    <span className="sum-est" title={note}>
                      ≈
                    </span>
                  )}
                </td>
                <td className="mono">{b.trades === 0 ? "—" : `${b.wins}W–${b.losses}L`}</td>
                {b.winRate === null ? (
                  <td>—</td>
                ) : (
                  <Cell dim={dim} note={dim ? anecdoteNote(decided) : undefined}>
                    {winRateText(b.wins, decided)} (n={decided})
                  </Cell>
                )}
                {pointColumns && (
                  <>
                    <td>{points2(b.avgWinPoints)}</td>
                    <td>{points2(b.avgLossPoints)}</td>
                    <td>{points2(b.expectancyPoints)}</td>
                  </>
                )}
                <td>{b.trades === 0 ? "—" : <ChipList nets={b.bySymbol} shown={3} />}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {thin && <p className="sum-note">Comparative stats sharpen after about {MIN_SAMPLE} trades per session.</p>}
      <h3 className="sum-panel-subhead">Day of week</h3>
      <div className="sum-dow">
        {days.map((b) => (
          <div key={b.window.id} className="sum-dow-col">
            <div className="sum-dow-label">{b.window.label}</div>
            {b.trades > 0 ? (
              <>
                <div className="mono">{b.trades}</div>
                <div className="mono">
                  {b.wins}W–{b.losses}L
                </div>
                <ChipList nets={b.bySymbol} />
              </>
            ) : (
              <div>—</div>
            )}
          </div>
        ))}
      </div>
    </section>
  );
}

const NO_EXCURSION = "Needs trades with excursion data (Sierra Chart feeds this).";

export interface SymbolScorecardProps {
  periodLabel: string;
  rows: readonly ScorecardRow[];
  scope: string | null;
  onScope: (symbol: string | null) => void;
}

export function SymbolScorecard({ periodLabel, rows, scope, onScope }: SymbolScorecardProps) {
  return (
    <section className="sum-panel" aria-label="Symbol scorecard">
      <div className="sum-panel-head">
        <h2 className="sum-panel-title">By symbol</h2>
        <span className="sum-panel-sub">{periodLabel} · points are per symbol, never summed across</span>
      </div>
      <table className="sum-table">
        <thead>
          <tr>
            <th>Symbol</th>
            <th>Trades</th>
            <th>Win rate</th>
            <th>Avg win</th>
            <th>Avg loss</th>
            <th>Expectancy</th>
            <th>Avg hold</th>
            <th>Capture</th>
            <th>Heat W / L</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => {
            const active = r.symbol === scope;
            // The sample here is the symbol's trade count, scratches included.
            const dim = r.trades < MIN_SAMPLE;
            const note = dim ? anecdoteNote(r.trades) : undefined;
            const estimated = estimatedNote(r.estimatedCount);
            const excursionTip =
              r.excursionN === 0
                ? NO_EXCURSION
                : `Computed over ${r.winnersWithExcursion} of ${r.winnersTotal} winners with complete excursion data.`;
            const heatTip =
              r.excursionN === 0
                ? NO_EXCURSION
                : `Avg MAE on winners (n=${r.maeWinnersN}) vs losers (n=${r.maeLosersN}), over trades with complete excursion data.`;
            return (
              <tr
                key={r.symbol}
                className={`sum-score-row${active ? " sum-score-row--active" : ""}`}
                onClick={() => onScope(active ? null : r.symbol)}
              >
                <td>
                  <button type="button" className="sum-score-sym" aria-pressed={active}>
                    {r.symbol}
                  </button>
                </td>
                <td className="mono">
                  {r.trades}
                  {r.estimatedCount > 0 && (
                    <span className="sum-est" title={estimated}>
                      ≈
                    </span>
                  )}
                </td>
                <Cell dim={dim} note={note}>
                  {r.winRate === null ? "—" : `${Math.floor(r.winRate * 100 + 0.5)}% (n=${r.trades})`}
                </Cell>
                <Cell dim={dim} note={note}>
                  {points2(r.avgWinPoints)}
                </Cell>
                <Cell dim={dim} note={note}>
                  {points2(r.avgLossPoints)}
                </Cell>
                <Cell dim={dim} note={note}>
                  {points2(r.expectancyPoints)}
                </Cell>
                <td className="mono">{r.avgHoldSecs === null ? "—" : formatDuration(Math.round(r.avgHoldSecs))}</td>
                {r.excursionN === 0 ? (
                  <td title={excursionTip}>—</td>
                ) : (
                  <Cell dim={dim && r.captureRatio !== null} note={excursionTip}>
                    {r.captureRatio === null ? "—" : `${Math.round(r.captureRatio * 100)}%`}
                  </Cell>
                )}
                {r.excursionN === 0 ? (
                  <td title={heatTip}>—</td>
                ) : (
                  <Cell dim={dim} note={heatTip}>
                    {r.avgMaeWinnersPoints === null ? "—" : <PointsValue points={r.avgMaeWinnersPoints} withGlyph={false} />}
                    {" / "}
                    {r.avgMaeLosersPoints === null ? "—" : <PointsValue points={r.avgMaeLosersPoints} withGlyph={false} />}
                  </Cell>
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}
