/**
 * Marks the document root with `data-page-hidden` while the page is hidden (the window closed to
 * the tray or minimised), so the style sheet can hold every animation still until it shows again.
 */
export function installPageVisibility(doc: Document = document): () => void {
  const apply = () => {
    if (doc.visibilityState === "hidden") doc.documentElement.setAttribute("data-page-hidden", "");
    else doc.documentElement.removeAttribute("data-page-hidden");
  };
  apply();
  doc.addEventListener("visibilitychange", apply);
  return () => doc.removeEventListener("visibilitychange", apply);
}
