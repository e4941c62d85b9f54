import { useEffect, useRef, useState } from "react";
import { bridge } from "../../bridge/commandBridge";
import type { Tag } from "../../bridge/types";
import { TAG_PALETTE, type PaletteColor, isHexColor, tagColorStyle } from "./tagColors";

export const TAG_NAME_MAX = 40;

export interface TagQuickCreateProps {
  existing: readonly Tag[];
  onCreated: (tag: Tag) => void;
  onCancel: () => void;
}

/** The small form that creates one journal tag. */
export function TagQuickCreate({ existing, onCreated, onCancel }: TagQuickCreateProps) {
  const [name, setName] = useState("");
  const [color, setColor] = useState<PaletteColor>("rose");
  const [custom, setCustom] = useState(false);
  const [hex, setHex] = useState("");
  const [error, setError] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    nameField.current?.focus();
    return () => {
      gone.current = true;
    };
  }, []);

  const submit = () => {
    const trimmed = name.trim();
    if (trimmed === "") {
      setError("Name is required");
      return;
    }
    const lower = trimmed.toLowerCase();
    if (existing.some((t) => t.name.toLowerCase() === lower)) {
      setError("A tag with that name already exists");
      return;
    }
    const chosen = custom ? hex.trim() : color;
    if (custom && !isHexColor(chosen)) {
      setError("Invalid color — use #rgb or #rrggbb");
      return;
    }
    setError(null);
    bridge.createTag(trimmed, chosen).then(
      (tag) => {
        if (!gone.current) onCreated(tag);
      },
      (e: unknown) => {
        if (!gone.current) setError(String(e));
      },
    );
  };

  return (
    <div className="tag-create" role="dialog" aria-label="Create tag">
      <input
        ref={nameField}
        className="tag-create-name"
        aria-label="Tag name"
        placeholder="Tag name"
        maxLength={TAG_NAME_MAX}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            submit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          }
        }}
      />
      <div className="tag-create-colors" role="group" aria-label="Tag color">
        {TAG_PALETTE.map((c) => {
          const active = !custom && c === color;
          return (
            <button
              key={c}
              type="button"
              className={`tag-swatch${active ? " is-active" : ""}`}
              style={tagColorStyle(c)}
              aria-label={`Select color ${c}`}
              aria-pressed={active}
              onClick={() => {
                setColor(c);
                setCustom(false);
              }}
            />
          );
        })}
        <button
          type="button"
          className={`tag-swatch-custom${custom ? " is-active" : ""}`}
          aria-pressed={custom}
          onClick={() => setCustom((on) => !on)}
        >
          Custom…
        </button>
      </div>
      {custom && (
        <input
          className="tag-create-hex mono"
          aria-label="Custom color"
          placeholder="#rrggbb"
          value={hex}
          onChange={(e) => setHex(e.target.value)}
        />
      )}
      {error !== null && (
        <div className="tag-create-error" role="alert">
          {error}
        </div>
      )}
      <div className="tag-create-actions">
        <button type="button" className="btn btn--quiet btn--small" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn--primary btn--small" onClick={submit}>
          Create tag
        </button>
      </div>
    </div>
  );
}
