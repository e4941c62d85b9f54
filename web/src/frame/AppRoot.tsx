import { AuthProvider } from "../auth/AuthProvider";
import { ToastProvider } from "../shared/toast";
import { UpdateProvider } from "../update/UpdateProvider";
import { AuthGate } from "./AuthGate";
import { CrashPrompt } from "./CrashPrompt";

/** The page's providers, outermost first; updates and the crash prompt also reach the sign-in screen. */
export function AppRoot() {
  return (
    <UpdateProvider>
      <AuthProvider>
        <ToastProvider>
          <AuthGate />
          <CrashPrompt />
        </ToastProvider>
      </AuthProvider>
    </UpdateProvider>
  );
}
