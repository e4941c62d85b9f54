// Script errors of the page go to the core, which keeps each as a crash record of kind
// "webview". Nothing here may raise a further error or write to the console.

export type ReportJsError = (message: string, stack: string | null) => Promise<unknown>;

function send(report: ReportJsError, message: string, stack: string | null): void {
  try {
    report(message, stack).catch(() => {});
  } catch {
    // Swallowed as well: reporting never fails the page.
  }
}

export function errorEventReport(e: ErrorEvent): [string, string | null] {
  const error: unknown = e.error;
  const message = String(e.message || error || "window error");
  const stack = error !== null && error !== undefined ? (error as { stack?: unknown }).stack : null;
  return [message, typeof stack === "string" ? stack : null];
}

export function rejectionReport(reason: unknown): [string, string | null] {
  const r = reason as { message?: unknown; stack?: unknown } | null | undefined;
  const hasMessage = r !== null && r !== undefined && typeof r === "object" && r.message !== undefined && r.message !== null;
  const message = String(hasMessage ? r.message : (reason ?? "unhandledrejection"));
  const stack = r !== null && r !== undefined && typeof r.stack === "string" ? r.stack : null;
  return [message, stack];
}

let installed = false;

/** Installs the window's error and rejection reporting once, before the first build. */
export function installErrorReporting(report: ReportJsError, win: Window = window): () => void {
  if (installed) return () => {};
  installed = true;
  const onError = (e: ErrorEvent) => {
    const [message, stack] = errorEventReport(e);
    send(report, message, stack);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    const [message, stack] = rejectionReport(e.reason);
    send(report, message, stack);
  };
  win.addEventListener("error", onError);
  win.addEventListener("unhandledrejection", onRejection);
  return () => {
    installed = false;
    win.removeEventListener("error", onError);
    win.removeEventListener("unhandledrejection", onRejection);
  };
}
