import { SIGN_IN_NOT_CONFIGURED, useAuth } from "../auth/AuthProvider";
import { type BuildSettings, readBuildSettings, signInConfigured } from "../build/buildSettings";
import { Section } from "./Section";

/** "Account": who is signed in, and signing out. */
export function AccountSection({ build = readBuildSettings() }: { build?: BuildSettings }) {
  const { session, signOut } = useAuth();
  const email = session?.user.email ?? null;
  // A build without a sign-in service is used locally, with no account to show or leave.
  if (!signInConfigured(build)) {
    return (
      <Section title="Account">
        <p className="set-section-note">{SIGN_IN_NOT_CONFIGURED}</p>
      </Section>
    );
  }
  return (
    <Section title="Account">
      <div className="set-account-row">
        <span className="set-account-email">{email ?? "signed in"}</span>
        <button
          type="button"
          className="btn btn--small"
          onClick={() => void signOut().catch((e: unknown) => console.error("signOut failed:", e))}
        >
          Sign out
        </button>
      </div>
    </Section>
  );
}
