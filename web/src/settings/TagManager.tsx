import { useCallback, useEffect, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import type { Tag } from "../bridge/types";
import { TAG_NAME_MAX, TagQuickCreate } from "../library/tags/TagQuickCreate";
import { TAG_PALETTE, tagColorStyle } from "../library/tags/tagColors";
import { TrashIcon } from "../shared/icons";
import { LONG_TOAST_MS, useToast } from "../shared/toast";
import { Section } from "./Section";

const usageText = (n: number | undefined) => (n === undefined ? "…" : n === 1 ? "1 trade" : `${n} trades`);

function TagRow({
  tag,
  usage,
  confirming,
  picking,
  onConfirm,
  onPick,
  onChanged,
}: {
  tag: Tag;
  usage: number | undefined;
  confirming: boolean;
  picking: boolean;
  onConfirm: (open: boolean) => void;
  onPick: (open: boolean) => void;
  onChanged: () => void;
}) {
  const toast = useToast();
  const [name, setName] = useState(tag.name);
  const [hex, setHex] = useState("");

  const fail = (prefix: string) => (e: unknown) => toast.show(`${prefix} — ${String(e)}`, "error", LONG_TOAST_MS);

  const rename = () => {
    const trimmed = name.trim();
    if (trimmed === "" || trimmed === tag.name) return;
    bridge.updateTag(tag.id, trimmed, null).then(onChanged, fail("Rename failed"));
  };
  const recolor = (color: string) => {
    bridge.updateTag(tag.id, null, color).then(() => {
      onPick(false);
      onChanged();
    }, fail("Recolor failed"));
  };
  const remove = () => {
    onConfirm(false);
    bridge.deleteTag(tag.id).then(onChanged, fail("Delete failed"));
  };

  return (
    <li className="manage-tag">
      <button
        type="button"
        className="manage-tag-swatch"
        style={tagColorStyle(tag.color)}
        aria-label={`Change color for ${tag.name}`}
        aria-expanded={picking}
        onClick={() => onPick(!picking)}
      />
      <input
        className="set-input manage-tag-name"
        aria-label={`Tag name for ${tag.name}`}
        maxLength={TAG_NAME_MAX}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
        onBlur={rename}
      />
      <span className="manage-tag-usage">{usageText(usage)}</span>
      {confirming ? (
        <span className="manage-tag-confirm">
          Used on {usage ?? 0} — delete?
          <button type="button" className="lib-confirm-yes" aria-label={`Confirm delete ${tag.name}`} onClick={remove}>
            ✓
          </button>
          <button type="button" className="lib-confirm-no" aria-label="Cancel delete" onClick={() => onConfirm(false)}>
            ✗
          </button>
        </span>
      ) : (
        <button type="button" className="lib-trash" aria-label={`Delete ${tag.name}`} onClick={() => onConfirm(true)}>
          <TrashIcon />
        </button>
      )}
      {picking && (
        <div className="manage-tag-colors" role="group" aria-label={`Color for ${tag.name}`}>
          {TAG_PALETTE.map((c) => (
            <button
              key={c}
              type="button"
              className={`tag-swatch${tag.color === c ? " is-active" : ""}`}
              style={tagColorStyle(c)}
              aria-label={`Set ${tag.name} color ${c}`}
              aria-pressed={tag.color === c}
              onClick={() => recolor(c)}
            />
          ))}
          <input
            className="tag-qc-hex mono"
            placeholder="#rrggbb"
            aria-label={`Custom color for ${tag.name}`}
            value={hex}
            onChange={(e) => setHex(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                recolor(hex.trim());
              }
            }}
          />
        </div>
      )}
    </li>
  );
}

/** "Manage tags": rename, recolour, delete and create the journal's trade tags. */
export function TagManager() {
  const [tags, setTags] = useState<Tag[]>([]);
  const [usage, setUsage] = useState<Map<string, number>>(new Map());
  const [creating, setCreating] = useState(false);
  const [confirmId, setConfirmId] = useState<string | null>(null);
  const [pickerId, setPickerId] = useState<string | null>(null);

  const [loads, setLoads] = useState(0);
  const load = useCallback(() => setLoads((n) => n + 1), []);

  useEffect(() => {
    let gone = false;
    bridge.listTags().then(
      (list) => {
        if (gone) return;
        setTags(list);
        Promise.all(list.map((t) => bridge.tagUsage(t.id))).then(
          (counts) => {
            if (!gone) setUsage(new Map(list.map((t, i) => [t.id, counts[i] as number])));
          },
          (e: unknown) => console.error("tagUsage failed:", e),
        );
      },
      (e: unknown) => console.error("listTags failed:", e),
    );
    return () => {
      gone = true;
    };
  }, [loads]);

  return (
    <Section
      title="Manage tags"
      note="Create, rename, recolor, or delete the tags you apply to trades. Renaming or recoloring updates every trade that uses the tag."
    >
      <ul className="manage-tags">
        {tags.map((t) => (
          // The name is part of the key, so a stored rename rebuilds the input with it.
          <TagRow
            key={`${t.id}:${t.name}`}
            tag={t}
            usage={usage.get(t.id)}
            confirming={confirmId === t.id}
            picking={pickerId === t.id}
            onConfirm={(open) => setConfirmId(open ? t.id : null)}
            onPick={(open) => setPickerId(open ? t.id : null)}
            onChanged={load}
          />
        ))}
      </ul>
      {creating ? (
        <TagQuickCreate
          existing={tags}
          onCreated={() => {
            setCreating(false);
            load();
          }}
          onCancel={() => setCreating(false)}
        />
      ) : (
        <button type="button" className="btn btn--small" onClick={() => setCreating(true)}>
          Add tag
        </button>
      )}
    </Section>
  );
}
