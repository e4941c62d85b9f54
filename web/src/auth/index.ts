// What other views use of sign-in: the session, signing out, and (for tests) a fixed state.
export {
  type AuthApi,
  type AuthSession,
  type AuthStatus,
  SIGN_IN_NOT_CONFIGURED,
  StaticAuthProvider,
  useAuth,
  useSignedInEmail,
} from "./AuthProvider";
