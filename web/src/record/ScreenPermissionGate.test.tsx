import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { flush, installFakeCore } from "../test/fakeCore";
import { ScreenPermissionGate } from "./ScreenPermissionGate";

// No pause between input steps: the tests run on a busy machine too.
const ui = () => userEvent.setup({ delay: null });

// Only a Mac shows these faces; on Linux the permission is always granted.
describe("ScreenPermissionGate", () => {
  it("asks once, then only opens the system settings, with the waiting hint", async () => {
    const core = installFakeCore({ request_screen_permission: () => false, open_screen_recording_settings: () => true });
    render(<ScreenPermissionGate permission="denied" />);
    expect(screen.getByRole("heading")).toHaveTextContent("Allow Velto to record your screen");
    expect(screen.getByRole("status")).toHaveTextContent(
      "macOS asks you to allow this once: enable Velto under System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording. Velto detects the change automatically — leave this tab open.",
    );
    await ui().click(screen.getByRole("button", { name: "Enable Screen Recording" }));
    await act(() => flush());
    expect(core.calls.map((c) => c.cmd)).toEqual(["request_screen_permission", "open_screen_recording_settings"]);
    expect(screen.getByText(/^Waiting for the permission/)).toBeInTheDocument();
    await ui().click(screen.getByRole("button", { name: "Open System Settings" }));
    await act(() => flush());
    expect(core.calls.map((c) => c.cmd)).toEqual([
      "request_screen_permission",
      "open_screen_recording_settings",
      "open_screen_recording_settings",
    ]);
  });

  it("a granted request opens nothing; a failure is logged; the restart face restarts", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const core = installFakeCore({
      request_screen_permission: () => true,
      restart_app: () => {
        throw "restart refused";
      },
    });
    const { rerender } = render(<ScreenPermissionGate permission="denied" />);
    await ui().click(screen.getByRole("button", { name: "Enable Screen Recording" }));
    await act(() => flush());
    expect(core.callsOf("open_screen_recording_settings")).toHaveLength(0);
    rerender(<ScreenPermissionGate permission="needs-restart" />);
    expect(screen.getByRole("heading")).toHaveTextContent("Screen Recording enabled");
    await ui().click(screen.getByRole("button", { name: "Restart Velto to finish setup" }));
    await act(() => flush());
    expect(core.callsOf("restart_app")).toHaveLength(1);
    expect(error).toHaveBeenCalledWith("restartApp failed:", "restart refused");
  });
});
