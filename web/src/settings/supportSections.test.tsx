import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AuthProvider } from "../auth/AuthProvider";
import type { Settings } from "../bridge/types";
import { ToastProvider } from "../shared/toast";
import { TELEMETRY_NOTICE_ACKED } from "../shared/windowNotices";
import { settingsAnswer, settingsText } from "../test/coreRecords";
import { type Handler, deferred, flush, installFakeCore } from "../test/fakeCore";
import { AccountSection } from "./AccountSection";
import { DiagnosticsSection } from "./DiagnosticsSection";
import { SuggestFeatureSection } from "./SuggestFeatureSection";
import { TelemetryNotice } from "./TelemetryNotice";
import { type SuggestionRow, createSuggestionInsert } from "./suggestions";

const ui = () => userEvent.setup({ delay: null });
const settle = () => act(() => flush(10));
const ID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const doc = (): Settings => JSON.parse(settingsText()) as Settings;

async function mountDiagnostics(handlers: Record<string, Handler> = {}, commit = vi.fn(async () => {})) {
  const core = installFakeCore({
    install_id: () => ID,
    send_logs: () => ({ reference: "r1", install_id: ID, uploaded: true }),
    reveal_logs_folder: () => null,
    ...handlers,
  });
  render(
    <ToastProvider>
      <DiagnosticsSection doc={doc()} commitSettings={commit} email="t@example.com" />
    </ToastProvider>,
  );
  await settle();
  return { core, commit };
}

async function sendLogs(note: string) {
  const field = screen.getByLabelText("What happened? (optional)");
  fireEvent.change(field, { target: { value: note } });
  await ui().click(screen.getByRole("button", { name: "Send logs" }));
  expect(screen.getByRole("dialog", { name: "Send logs to Velto?" })).toBeInTheDocument();
  await ui().click(screen.getByRole("button", { name: "Send" }));
  await settle();
  return field;
}

describe("DiagnosticsSection", () => {
  it("copies the install id", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mountDiagnostics();
    expect(screen.getByText(ID)).toBeInTheDocument();
    // userEvent would put its own clipboard in place.
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await settle();
    expect(writeText).toHaveBeenCalledWith(ID);
    expect(screen.getByText("Install ID copied")).toBeInTheDocument();
  });

  it("keeps Copy disabled while the id is unknown", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await mountDiagnostics({
      install_id: () => {
        throw "no file";
      },
    });
    expect(screen.getByRole("button", { name: "Copy" })).toBeDisabled();
    expect(screen.getByText("…")).toBeInTheDocument();
    err.mockRestore();
  });

  it.each<[string, boolean, string, string | null]>([
    ["sent", true, `Logs sent ✓ — your ID: ${ID}`, "Froze at start"],
    [
      "stored for later",
      false,
      `Logs saved — they'll send automatically once Velto can reach the server. Your ID: ${ID}`,
      null,
    ],
  ])("reports logs %s and empties the note", async (_, uploaded, text, note) => {
    const { core } = await mountDiagnostics({ send_logs: () => ({ reference: "r", install_id: ID, uploaded }) });
    const field = await sendLogs(note === null ? "   " : ` ${note} `);
    expect(core.callsOf("send_logs").map((c) => c.args)).toEqual([{ note, email: "t@example.com" }]);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(field).toHaveValue("");
  });

  it("reveals the logs folder after a failed send and keeps the note", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const { core } = await mountDiagnostics({
      send_logs: () => {
        throw "intake unreachable";
      },
    });
    const field = await sendLogs("x");
    expect(screen.getByText("Couldn't send logs — intake unreachable. You can reveal the folder instead.")).toBeInTheDocument();
    expect(core.callsOf("reveal_logs_folder")).toHaveLength(1);
    expect(field).toHaveValue("x");
    expect(screen.getByRole("button", { name: "Send logs" })).toBeEnabled();
    err.mockRestore();
  });

  it("commits the consent switches through the form", async () => {
    const { commit } = await mountDiagnostics();
    await ui().click(screen.getByLabelText("Always send crash reports automatically"));
    await ui().click(screen.getByLabelText("Share usage data to help improve Velto"));
    const sent = commit.mock.calls.map((c) => {
      const d = (c as unknown as [Settings])[0];
      return [d.auto_send_crash_reports, d.telemetry_enabled];
    });
    expect(sent).toEqual([
      [true, true],
      [false, false],
    ]);
  });
});

describe("SuggestFeatureSection", () => {
  function mountSuggest(insert: (row: SuggestionRow) => Promise<void>) {
    installFakeCore({});
    render(
      <AuthProvider>
        <ToastProvider>
          <SuggestFeatureSection email={null} version="0.0.61" insert={insert} />
        </ToastProvider>
      </AuthProvider>,
    );
  }

  it("counts the trimmed text, caps the raw text and resets after sending", async () => {
    const rows: SuggestionRow[] = [];
    mountSuggest(async (row) => {
      rows.push(row);
    });
    const text = screen.getByLabelText("Your suggestion");
    expect(text).toHaveAttribute("maxLength", "4000");
    fireEvent.change(text, { target: { value: "  " } });
    expect(screen.getByText("0/4000")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Send suggestion" })).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Area"), { target: { value: "review" } });
    fireEvent.change(text, { target: { value: " Loop a trade " } });
    expect(screen.getByText("12/4000")).toBeInTheDocument();
    await ui().click(screen.getByRole("button", { name: "Send suggestion" }));
    await settle();
    expect(rows).toEqual([{ category: "review", message: "Loop a trade", email: null, app_version: "0.0.61" }]);
    expect(screen.getByText("Thanks — your suggestion was sent.")).toBeInTheDocument();
    expect(text).toHaveValue("");
    expect(screen.getByLabelText("Area")).toHaveValue("recording");
  });

  it("shows the service's message and keeps the text", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    mountSuggest(() => Promise.reject(new Error("new row violates row-level security policy")));
    const text = screen.getByLabelText("Your suggestion");
    fireEvent.change(text, { target: { value: "idea" } });
    await ui().click(screen.getByRole("button", { name: "Send suggestion" }));
    await settle();
    expect(screen.getByText("Couldn't send suggestion — new row violates row-level security policy")).toBeInTheDocument();
    expect(text).toHaveValue("idea");
    err.mockRestore();
  });

  it("posts the row to the service's table and reads a refusal's message", async () => {
    const fetchFn = vi.fn(async () => new Response('{"message":"permission denied"}', { status: 401 }));
    const insert = createSuggestionInsert(
      () => ({ authUrl: "http://127.0.0.1:5000/", authKey: "pk", siteUrl: "" }),
      fetchFn as unknown as typeof fetch,
    );
    const row: SuggestionRow = { category: "ui", message: "m", email: null, app_version: null };
    await expect(insert(row, "tok")).rejects.toThrow("permission denied");
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:5000/rest/v1/feature_suggestions");
    expect(init.headers).toMatchObject({ apikey: "pk", Authorization: "Bearer tok" });
    expect(JSON.parse(init.body as string)).toEqual(row);
    const unconfigured = createSuggestionInsert(() => ({ authUrl: "", authKey: "", siteUrl: "" }), fetchFn as unknown as typeof fetch);
    await expect(unconfigured(row, null)).rejects.toThrow("Sign-in isn't configured in this build.");
  });
});

describe("AccountSection", () => {
  const CONFIGURED = { authUrl: "http://127.0.0.1:5000", authKey: "pk", siteUrl: "" };

  it("reads signed in without an e-mail and signs out at once", async () => {
    installFakeCore({});
    render(
      <AuthProvider>
        <AccountSection build={CONFIGURED} />
      </AuthProvider>,
    );
    expect(screen.getByText("signed in")).toBeInTheDocument();
    await ui().click(screen.getByRole("button", { name: "Sign out" }));
  });

  it("says so in a build without a sign-in service", () => {
    installFakeCore({});
    render(
      <AuthProvider>
        <AccountSection build={{ authUrl: "", authKey: "", siteUrl: "" }} />
      </AuthProvider>,
    );
    expect(screen.getByText("Sign-in isn't configured in this build.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
  });
});

describe("TelemetryNotice", () => {
  it("shows once, closes only by Got it, and announces before the save answers", async () => {
    const save = deferred();
    const core = installFakeCore({ get_settings: () => settingsAnswer(), set_settings: () => save.promise });
    const acked = vi.fn();
    window.addEventListener(TELEMETRY_NOTICE_ACKED, acked);
    render(<TelemetryNotice />);
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Help us build a better Velto" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement as HTMLElement);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Got it"]);
    await ui().click(screen.getByRole("button", { name: "Got it" }));
    expect(acked).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    const sent = (core.callsOf("set_settings")[0]?.args as { settings: Settings }).settings;
    expect(JSON.stringify(sent)).toBe(settingsText({ telemetry_notice_shown: true }));
    window.removeEventListener(TELEMETRY_NOTICE_ACKED, acked);
  });

  it("stays hidden once acknowledged", async () => {
    installFakeCore({ get_settings: () => settingsAnswer({ telemetry_notice_shown: true }) });
    render(<TelemetryNotice />);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
