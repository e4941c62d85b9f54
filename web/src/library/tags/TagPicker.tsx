import { useEffect, useRef, useState } from "react";
import type { Tag } from "../../bridge/types";
import { TagQuickCreate } from "./TagQuickCreate";
import { tagColorStyle } from "./tagColors";

export interface TagPickerProps {
  tags: readonly Tag[];
  library: readonly Tag[];
  onTagsChange: (tags: Tag[]) => void;
  onLibraryChange: () => void;
  compact?: boolean;
  dropUp?: boolean;
  placeholder?: string;
}

/** A thing's tags as chips, and the menu that switches tags on and off or creates one. */
export function TagPicker({
  tags,
  library,
  onTagsChange,
  onLibraryChange,
  compact = false,
  dropUp = false,
  placeholder = "+ Tags",
}: TagPickerProps) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [creating, setCreating] = useState(false);
  const filterField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) filterField.current?.focus();
  }, [open]);

  const close = () => {
    setOpen(false);
    setCreating(false);
    setFilter("");
  };

  const toggle = (tag: Tag) => {
    const on = tags.some((t) => t.id === tag.id);
    onTagsChange(on ? tags.filter((t) => t.id !== tag.id) : [...tags, tag]);
  };

  const wanted = filter.trim().toLowerCase();
  const options = wanted === "" ? library : library.filter((t) => t.name.toLowerCase().includes(wanted));

  let className = "tag-picker";
  if (compact) className += " tag-picker--compact";
  if (dropUp) className += " tag-picker--up";

  return (
    // Clicks and keys inside never reach what holds the picker (a trade row opens on both).
    <div
      className={className}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape" && open && !creating) {
          e.preventDefault();
          close();
        }
      }}
    >
      <button
        type="button"
        className={`tag-picker-trigger${tags.length > 0 ? " has-tags" : ""}`}
        aria-label="Edit tags"
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {tags.length === 0 ? (
          <span className="tag-picker-placeholder">{placeholder}</span>
        ) : (
          tags.map((t) => (
            <span key={t.id} className="tag-chip" style={tagColorStyle(t.color)}>
              {t.name}
            </span>
          ))
        )}
      </button>
      {open && (
        <>
          <div className="tag-picker-backdrop" onClick={close} />
          <div className="tag-picker-menu" role="listbox" aria-label="Tags">
            <input
              ref={filterField}
              className="tag-picker-filter"
              aria-label="Filter tags"
              placeholder="Filter tags…"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
            <div className="tag-picker-options">
              {options.length === 0 ? (
                <div className="tag-picker-none">No matching tags</div>
              ) : (
                options.map((t) => {
                  const on = tags.some((x) => x.id === t.id);
                  return (
                    <button
                      key={t.id}
                      type="button"
                      role="option"
                      aria-selected={on}
                      aria-label={on ? `${t.name} (selected)` : t.name}
                      className={`tag-picker-option${on ? " is-selected" : ""}`}
                      style={tagColorStyle(t.color)}
                      onClick={() => toggle(t)}
                    >
                      <span className="tag-dot" aria-hidden="true" />
                      <span className="tag-picker-name">{t.name}</span>
                      {on && (
                        <span className="tag-picker-check" aria-hidden="true">
                          ✓
                        </span>
                      )}
                    </button>
                  );
                })
              )}
            </div>
            {creating ? (
              <TagQuickCreate
                existing={library}
                onCancel={() => setCreating(false)}
                onCreated={(tag) => {
                  setCreating(false);
                  setFilter("");
                  onLibraryChange();
                  onTagsChange([...tags, tag]);
                }}
              />
            ) : (
              <div className="tag-picker-foot">
                <button type="button" className="btn btn--quiet btn--small" onClick={() => setCreating(true)}>
                  + New tag
                </button>
                <button type="button" className="btn btn--small" onClick={close}>
                  Done
                </button>
              </div>
            )}
          </div>
        </>
      )}
    </div>
  );
}
