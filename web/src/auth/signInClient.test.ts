import { describe, expect, it } from "vitest";
import { installFakeCore } from "../test/fakeCore";
import { createSignInClient } from "./signInClient";

describe("the sign-in client's storage", () => {
  it("keeps the session under the service's first host label in the credential store only", async () => {
    const store = new Map<string, string>();
    const fake = installFakeCore({
      secret_get: ({ key }) => store.get(key as string) ?? null,
      secret_set: ({ key, value }) => void store.set(key as string, value as string),
      secret_delete: ({ key }) => void store.delete(key as string),
    });
    const client = createSignInClient("http://127.0.0.1:9", "sb_publishable_0123456789abcdefghijklmnopqrstu");
    const { data, error } = await client.auth.getSession();
    expect(error).toBeNull();
    expect(data.session).toBeNull();
    expect(fake.callsOf("secret_get").map((c) => c.args.key)).toContain("sb-127-auth-token");

    // A PKCE sign-in keeps its verifier in the store as well, and never in local storage.
    const { data: oauth } = await client.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: "http://127.0.0.1:52141/auth/callback?state=s", skipBrowserRedirect: true },
    });
    expect(oauth.url).toContain("code_challenge_method=s256");
    expect([...store.keys()]).toEqual(["sb-127-auth-token-code-verifier"]);
    expect(localStorage.length).toBe(0);
  });
});
