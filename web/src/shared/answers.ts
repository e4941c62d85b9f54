// Polled answers replace what is shown only when their JSON text differs from the text the
// shown value came from, so an unchanged answer commits nothing.

import { answerText } from "../bridge/invoke";

export interface AnswerText {
  current: string | undefined;
}

/** Whether `answer` differs from what `shown` was taken from; remembers its text when it does. */
export function answerChanged(shown: AnswerText, answer: unknown): boolean {
  const text = answerText(answer);
  if (text !== undefined && text === shown.current) return false;
  shown.current = text;
  return true;
}
