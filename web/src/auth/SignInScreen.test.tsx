import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UpdateProvider } from "../update/UpdateProvider";
import { deferred, installFakeCore } from "../test/fakeCore";
import { type AuthApi, StaticAuthProvider } from "./AuthProvider";
import { SignInScreen, codeDigits, isValidCode, isValidEmail } from "./SignInScreen";
import { SignInCancelledError } from "./waitForCode";

function show(value: Partial<AuthApi>) {
  installFakeCore({ "plugin:updater|check": () => null });
  render(
    <UpdateProvider>
      <StaticAuthProvider value={{ status: "anon", ...value }}>
        <SignInScreen />
      </StaticAuthProvider>
    </UpdateProvider>,
  );
}

const look = () => document.querySelector(".tape-window")?.getAttribute("data-look");

afterEach(() => vi.useRealTimers());

describe("sign-in checks", () => {
  it.each([
    ["a@b.co", true],
    ["a@b", false],
    ["a b@c.de", false],
    ["a@@b.de", false],
    ["@b.de", false],
    ["first.last@sub.example.org", true],
  ])("email %s valid: %s", (text, ok) => expect(isValidEmail(text)).toBe(ok));

  it.each([
    ["12 34 5a", "12345", false],
    ["123456", "123456", true],
    ["12345678901", "1234567890", true],
  ])("code typed %s keeps %s", (typed, kept, ok) => {
    expect(codeDigits(typed)).toBe(kept);
    expect(isValidCode(codeDigits(typed))).toBe(ok);
  });
});

describe("SignInScreen e-mail code", () => {
  it("refuses a bad address without a request", async () => {
    const sendEmailCode = vi.fn(() => Promise.resolve());
    show({ sendEmailCode });
    expect(screen.getByText("Sign in to keep the tape rolling.")).toBeInTheDocument();
    expect(look()).toBe("idle");
    await userEvent.type(screen.getByLabelText("Email"), "a@b{Enter}");
    expect(screen.getByRole("alert")).toHaveTextContent("Enter a valid email address.");
    expect(look()).toBe("error");
    expect(sendEmailCode).not.toHaveBeenCalled();
  });

  it("sends, counts down the resend, checks the code and verifies", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const sending = deferred<void>();
    const sendEmailCode = vi.fn(() => sending.promise);
    const verifyEmailCode = vi.fn(() => Promise.resolve());
    show({ sendEmailCode, verifyEmailCode });
    await user.type(screen.getByLabelText("Email"), "trader@example.com");
    await user.click(screen.getByRole("button", { name: "▶ Send sign-in code" }));
    expect(screen.getByRole("button", { name: "Sending…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: /Continue with Google/ })).toBeDisabled();
    expect(look()).toBe("busy");
    await act(async () => sending.resolve());

    expect(screen.getByText(/We emailed a sign-in code to/)).toHaveTextContent(
      "We emailed a sign-in code to trader@example.com. Enter it below.",
    );
    expect(look()).toBe("sent");
    const code = screen.getByLabelText("Sign-in code");
    expect(code).toHaveFocus();
    expect(screen.getByRole("button", { name: "Resend in 60s" })).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole("button", { name: "Resend in 57s" })).toBeDisabled();

    await user.type(code, "12 34 5a");
    expect(code).toHaveValue("12345");
    await user.click(screen.getByRole("button", { name: "Verify" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Enter the full code from your email.");
    expect(verifyEmailCode).not.toHaveBeenCalled();

    await user.type(code, "6{Enter}");
    expect(verifyEmailCode).toHaveBeenCalledWith("trader@example.com", "123456");
    expect(screen.queryByRole("alert")).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(screen.getByRole("button", { name: "Resend code" })).toBeEnabled();
  });

  it("shows the service's words, and a different email clears everything", async () => {
    const sendEmailCode = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("rate limited"));
    const verifyEmailCode = vi.fn(() => Promise.reject(new Error("Token has expired or is invalid")));
    show({ sendEmailCode, verifyEmailCode });
    await userEvent.type(screen.getByLabelText("Email"), "t@example.com{Enter}");
    await userEvent.type(await screen.findByLabelText("Sign-in code"), "654321{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("Token has expired or is invalid");
    await userEvent.click(screen.getByRole("button", { name: "⏏ Use a different email" }));
    expect(screen.getByLabelText("Email")).toHaveValue("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(look()).toBe("idle");
    await userEvent.type(screen.getByLabelText("Email"), "t@example.com{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("rate limited");
  });
});

describe("SignInScreen Google", () => {
  it("waits for the browser and returns to idle on cancel without an error", async () => {
    let signal: AbortSignal | undefined;
    const signInWithGoogle = vi.fn(
      (s?: AbortSignal) =>
        new Promise<void>((_, reject) => {
          signal = s;
          s?.addEventListener("abort", () => reject(new SignInCancelledError()));
        }),
    );
    show({ signInWithGoogle });
    await userEvent.click(screen.getByRole("button", { name: /Continue with Google/ }));
    expect(screen.getByRole("button", { name: /Waiting for browser…/ })).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(signal?.aborted).toBe(true);
    expect(await screen.findByRole("button", { name: /Continue with Google/ })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  });

  it.each([
    { name: "an error", failure: new Error("Sign-in timed out"), text: "Sign-in timed out" },
    { name: "a text", failure: "no free loopback port", text: "no free loopback port" },
    { name: "a record", failure: { code: 7 }, text: '{"code":7}' },
    { name: "nothing printable", failure: undefined, text: "Sign-in failed." },
  ])("shows a failure given as $name", async ({ failure, text }) => {
    show({ signInWithGoogle: () => Promise.reject(failure) });
    fireEvent.click(screen.getByRole("button", { name: /Continue with Google/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
  });
});
