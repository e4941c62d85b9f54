import { useAuth } from "../auth/AuthProvider";
import { SignInScreen } from "../auth/SignInScreen";
import { RecordingProvider } from "../recording/RecordingProvider";
import { AccountDisplayProvider } from "../shared/accountDisplay";
import { AppFrame } from "./AppFrame";

export function AuthSplash() {
  return (
    <div className="auth-splash" data-testid="auth-splash">
      <div className="spinner" aria-label="Loading" role="progressbar" />
    </div>
  );
}

/** The sign-in switch: the providers of the signed-in application exist only while signed in. */
export function AuthGate() {
  const { status } = useAuth();
  if (status === "loading") return <AuthSplash />;
  if (status === "anon") return <SignInScreen />;
  return (
    <RecordingProvider>
      <AccountDisplayProvider>
        <AppFrame />
      </AccountDisplayProvider>
    </RecordingProvider>
  );
}
