// The release notes this build carries, newest first.

export interface ReleaseItem {
  title: string;
  body: string;
}

export interface ReleaseEntry {
  version: string;
  /** Local calendar date, "%Y-%m-%d". */
  date: string;
  items: ReleaseItem[];
}

export const RELEASE_NOTES: readonly ReleaseEntry[] = [
  {
    version: "0.0.61",
    date: "2026-09-09",
    items: [
      {
        title: "New: connect Tradovate directly (beta)",
        body: "Link your Tradovate account in Integrations and Velto captures your fills straight from Tradovate, with no sidecar to install. Fills are captured only while you record. Don't tick accounts that a NinjaTrader connector already covers, or those trades arrive twice.",
      },
      {
        title: "Tradovate trades now show Peak/Heat (MAE/MFE)",
        body: "Velto follows Tradovate's market data while you hold a position and records how far it ran for and against you. Without a market-data subscription on the account the trade says so instead of showing numbers.",
      },
      {
        title: "Recordings on ARM64 devices are no longer green",
        body: "On ARM64 machines Velto now does its own colour conversion, so recordings show their true colours instead of a green tint.",
      },
      {
        title: "The nothing-connected warning now counts Tradovate",
        body: "A linked Tradovate account with capture turned on counts as a connected platform, so you are no longer warned that nothing is connected when it is.",
      },
    ],
  },
  {
    version: "0.0.60",
    date: "2026-08-29",
    items: [
      {
        title: "New: the Integrations tab",
        body: "One card per trading platform, each with a status pill that tells you whether Velto can hear it, and a one-click install of its connector.",
      },
      {
        title: "Test connection, without placing a trade",
        body: "Each platform card can send a made-up fill through the connector, so you can check the whole path before you trade.",
      },
      {
        title: "Quantower and ATAS X are on the way",
        body: "Both platforms now have their cards, marked Beta and coming soon.",
      },
      {
        title: "A heads-up before you record with nothing connected",
        body: "When no trading platform is connected, Velto asks before it starts recording, so you don't record a session whose trades never arrive.",
      },
    ],
  },
  {
    version: "0.0.58",
    date: "2026-08-23",
    items: [
      {
        title: "Rearrange your feeds while you watch a trade",
        body: "Reorder the feeds from the playback bar in Review; the new order applies to every trade.",
      },
      {
        title: "Your feed order now holds when your platform is closed",
        body: "The saved order applies even when the recorded application isn't running.",
      },
    ],
  },
  {
    version: "0.0.57",
    date: "2026-08-23",
    items: [
      {
        title: "Arrange your feeds by dragging them",
        body: "Drag the feeds on the Record tab into the order you want. By default they follow your desk layout, and \"Automatic order\" goes back to it.",
      },
      {
        title: "The order applies to recordings you already have",
        body: "Existing footage follows the new order too: monitors are remembered by their panel and windows by their application.",
      },
    ],
  },
  {
    version: "0.0.56",
    date: "2026-08-23",
    items: [
      {
        title: "Your monitors are now in the order they sit on your desk",
        body: "Monitors are listed left to right, top row first, everywhere in Velto.",
      },
      {
        title: "Delete a recording from the Timeline",
        body: "Delete a day's recordings from the Timeline. Velto refuses while it is recording, or while a trade that is still open needs the footage.",
      },
    ],
  },
  {
    version: "0.0.55",
    date: "2026-08-12",
    items: [
      {
        title: "Start and Stop are now in the nav bar",
        body: "The record button sits in the navigation bar, so you can start and stop from any tab.",
      },
      {
        title: "Favorites and nicknames now stick to the physical monitor",
        body: "Favorites, nicknames and auto-resume follow the physical panel, even when the system renumbers your monitors.",
      },
      {
        title: "A favorited screen that's unplugged is skipped, not guessed",
        body: "When a favorite screen is missing, Velto skips it and tells you, instead of recording another screen in its place.",
      },
    ],
  },
  {
    version: "0.0.54",
    date: "2026-08-11",
    items: [
      {
        title: "New: the Summary view",
        body: "The Library has a calendar summary of your results; Ctrl+Shift+S switches to it.",
      },
      {
        title: "Do you trade better at 10am than 2pm?",
        body: "See your results by market session, with small samples marked so you don't read too much into them.",
      },
      {
        title: "Capture ratio and heat, per symbol",
        body: "A scorecard per symbol shows how much of each move you kept and how much heat you took.",
      },
    ],
  },
  {
    version: "0.0.53",
    date: "2026-08-11",
    items: [
      {
        title: "Recording now works on Windows 10",
        body: "Screen capture now works on Windows 10, where the system marks what is being recorded with a yellow border.",
      },
      {
        title: "Velto watches the tape for you",
        body: "The tray icon shows recording health, and notices tell you when something needs your attention.",
      },
      {
        title: "Export your trade log",
        body: "Export the trades you have filtered to a CSV file.",
      },
      {
        title: "Faster review",
        body: "Play back at 3× and 4×, and jump with the E and X keys.",
      },
      {
        title: "Step between trades in Review",
        body: "Go to the previous or next trade with the buttons or Ctrl+Left and Ctrl+Right.",
      },
      {
        title: "Hide account numbers on screen",
        body: "Mask your account numbers for screenshots and streams.",
      },
    ],
  },
];
