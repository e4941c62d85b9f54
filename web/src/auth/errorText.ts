/** The words shown for a failure: its message, the text itself, or its JSON form. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    const json = JSON.stringify(e);
    if (typeof json === "string") return json;
  } catch {
    // Cyclic or otherwise unprintable.
  }
  return "Sign-in failed.";
}
