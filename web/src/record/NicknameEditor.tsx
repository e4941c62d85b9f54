import { type MouseEvent, useRef, useState } from "react";

export interface NicknameEditorProps {
  nickname: string | null;
  placeholder: string;
  kind: "monitor" | "window";
  onSave: (nickname: string) => void;
}

/** A source's nickname: a button that turns into a field; Enter or leaving saves, Escape cancels. */
export function NicknameEditor({ nickname, placeholder, kind, onSave }: NicknameEditorProps) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  // Enter and Escape end the edit; the blur that follows must not end it again.
  const ended = useRef(false);

  const begin = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    ended.current = false;
    setText(nickname ?? "");
    setEditing(true);
  };

  const end = (save: boolean) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(false);
    if (save) onSave(text.trim());
  };

  if (editing)
    return (
      <input
        className="rec-nick-input"
        autoFocus
        value={text}
        placeholder={placeholder}
        aria-label={`Nickname for this ${kind}`}
        onChange={(e) => setText(e.target.value)}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            end(true);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            end(false);
          }
        }}
        onBlur={() => end(true)}
      />
    );

  if (nickname === null || nickname === "")
    return (
      <button type="button" className="rec-nick rec-nick--empty" aria-label={`Name this ${kind}`} onClick={begin}>
        + name this {kind}
      </button>
    );
  return (
    <button type="button" className="rec-nick" aria-label={`Edit nickname for this ${kind}`} onClick={begin}>
      {nickname}
      <span aria-hidden="true"> ✎</span>
    </button>
  );
}
