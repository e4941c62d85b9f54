import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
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

const GAP = 4;
const EDGE = 8;

/**
 * Where the open menu goes, in window coordinates: below the trigger, or above it when it fits
 * there and not below (or when asked to open upwards and it fits); on neither side the larger one,
 * the menu then scrolling inside itself. It is fixed to the window, so a scrolling list or table
 * that holds the picker cannot cut it off.
 */
export function placeMenu(
  trigger: { top: number; bottom: number; left: number },
  menu: { width: number; height: number },
  view: { width: number; height: number },
  up: boolean,
): { top: number; left: number; maxHeight: number; up: boolean } {
  const below = view.height - trigger.bottom - GAP - EDGE;
  const above = trigger.top - GAP - EDGE;
  const fitsBelow = menu.height <= below;
  const fitsAbove = menu.height <= above;
  const goUp = up ? fitsAbove || (!fitsBelow && above > below) : !fitsBelow && (fitsAbove || above > below);
  const room = Math.max(0, goUp ? above : below);
  const height = Math.min(menu.height, room);
  const top = goUp ? trigger.top - GAP - height : trigger.bottom + GAP;
  const left = Math.max(EDGE, Math.min(trigger.left, view.width - EDGE - menu.width));
  return { top, left, maxHeight: room, up: goUp };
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
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (open) filterField.current?.focus();
  }, [open]);

  // Written to the menu's own style: a placement is no state of the picker's.
  const measure = useCallback(() => {
    const trigger = triggerRef.current;
    const menu = menuRef.current;
    if (!trigger || !menu) return;
    // Its natural height: the limit set by an earlier placement is lifted while measuring.
    menu.style.maxHeight = "none";
    const p = placeMenu(
      trigger.getBoundingClientRect(),
      { width: menu.offsetWidth, height: menu.offsetHeight },
      { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
      dropUp,
    );
    menu.style.top = `${p.top}px`;
    menu.style.left = `${p.left}px`;
    menu.style.maxHeight = `${p.maxHeight}px`;
    menu.style.visibility = "";
  }, [dropUp]);

  // Placed before it paints, again when its content changes size (the creation form, the
  // filter), and while what holds it scrolls or the window changes.
  useLayoutEffect(() => {
    if (!open) return;
    measure();
    const menu = menuRef.current;
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    if (menu && resize) for (const child of menu.children) resize.observe(child);
    window.addEventListener("scroll", measure, true);
    window.addEventListener("resize", measure);
    return () => {
      resize?.disconnect();
      window.removeEventListener("scroll", measure, true);
      window.removeEventListener("resize", measure);
    };
  }, [open, creating, measure]);

  // The form's buttons go with it: the focus comes back to the filter field, where Escape
  // still closes the picker.
  const endCreating = () => {
    setCreating(false);
    filterField.current?.focus();
  };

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
        ref={triggerRef}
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
            <span key={t.id} className="tag-chip" style={tagColorStyle(t.color)} title={t.name}>
              {t.name}
            </span>
          ))
        )}
      </button>
      {open && (
        <>
          <div className="tag-picker-backdrop" onClick={close} />
          <div
            ref={menuRef}
            className="tag-picker-menu"
            role="listbox"
            aria-label="Tags"
            style={{ visibility: "hidden" }}
          >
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
                      <span className="tag-picker-name" title={t.name}>
                        {t.name}
                      </span>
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
                onCancel={endCreating}
                onCreated={(tag) => {
                  endCreating();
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
