// What other views use of sign-in: the session, signing out, (for tests) a fixed state, and
// the first-run setup offer shown after sign-in.
export {
  type AuthApi,
  type AuthSession,
  type AuthStatus,
  SIGN_IN_NOT_CONFIGURED,
  StaticAuthProvider,
  useAuth,
  useSignedInEmail,
} from "./AuthProvider";
export { SetupOffer } from "../integrations/SetupOffer";
