// The Library's choices kept in page memory besides the trade filter.

import { PageMemory } from "../../shared/pageMemory";
import type { CalendarScope, StatsPeriod } from "./summaryCompute";

export type LibraryMode = "trades" | "summary";

export const libraryMode = new PageMemory<LibraryMode>("trades");
/** None until the calendar moves: read as month mode anchored on today. */
export const calendarScope = new PageMemory<CalendarScope | null>(null);
export const statsPeriod = new PageMemory<StatsPeriod>("90d");
export const symbolScope = new PageMemory<string | null>(null);
