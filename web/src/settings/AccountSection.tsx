import { useAuth } from "../auth/AuthProvider";
import { Section } from "./Section";

/** "Account": who is signed in, and signing out. */
export function AccountSection() {
  const { session, signOut } = useAuth();
  const email = session?.user.email ?? null;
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
