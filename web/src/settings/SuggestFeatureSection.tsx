import { useState } from "react";
import { useAuth } from "../auth/AuthProvider";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { Section } from "./Section";
import {
  type InsertSuggestion,
  SUGGESTION_CATEGORIES,
  SUGGESTION_MAX,
  type SuggestionCategory,
  insertSuggestion,
} from "./suggestions";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** "Suggest a feature": sends an idea with its area to the hosted service. */
export function SuggestFeatureSection({
  email,
  version,
  insert = insertSuggestion,
}: {
  email: string | null;
  version: string | null;
  insert?: InsertSuggestion;
}) {
  const toast = useToast();
  const { session } = useAuth();
  const [category, setCategory] = useState<SuggestionCategory>("recording");
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const trimmed = text.trim();

  const send = async () => {
    setSending(true);
    try {
      await insert({ category, message: trimmed, email, app_version: version }, session?.access_token ?? null);
      toast.show("Thanks — your suggestion was sent.", "success");
      setText("");
      setCategory("recording");
    } catch (e) {
      console.error("suggestion insert failed:", e);
      toast.show(`Couldn't send suggestion — ${errorText(e)}`, "error", LONG_TOAST_MS);
    } finally {
      setSending(false);
    }
  };

  return (
    <Section title="Suggest a feature" note="Got an idea that would make Velto better? Tell us — we read every one.">
      <div className="set-field">
        <label className="set-field-label" htmlFor="suggest-category">
          Area
        </label>
        <select
          id="suggest-category"
          value={category}
          onChange={(e) => setCategory(e.target.value as SuggestionCategory)}
        >
          {SUGGESTION_CATEGORIES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      <label className="field diag-note-field">
        <span className="field-k">Your suggestion</span>
        <textarea
          className="note"
          aria-label="Your suggestion"
          placeholder="What would you like Velto to do?"
          rows={4}
          maxLength={SUGGESTION_MAX}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <div className="set-autosave-hint">
        {trimmed.length}/{SUGGESTION_MAX}
      </div>
      <button
        type="button"
        className="btn btn--primary"
        disabled={trimmed === "" || sending}
        onClick={() => void send()}
      >
        {sending ? "Sending…" : "Send suggestion"}
      </button>
    </Section>
  );
}
