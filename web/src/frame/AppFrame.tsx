import { useCallback, useEffect, useState } from "react";
import { bridge } from "../bridge/commandBridge";
import { useCoreEvent } from "../bridge/subscriptions";
import type { TradeSummary } from "../bridge/types";
import { IntegrationsView } from "../integrations/IntegrationsView";
import { SetupOffer } from "../integrations/SetupOffer";
import { LibraryView } from "../library/LibraryView";
import { DegradedBanner } from "../nav/DegradedBanner";
import { NavBar } from "../nav/NavBar";
import { RecordView } from "../record/RecordView";
import { useRecordingActive } from "../recording/RecordingProvider";
import { ReviewPage } from "../review/ReviewPage";
import { reviewPosition, reviewableTrades } from "../review/stepping";
import { SettingsView } from "../settings/SettingsView";
import { TelemetryNotice } from "../settings/TelemetryNotice";
import { INTEGRATIONS_TAB_REQUESTED } from "../shared/windowNotices";
import { useToast } from "../shared/toast";
import { TimelineView } from "../timeline/TimelineView";
import { WhatsNewPrompt } from "../whatsnew/WhatsNewPrompt";
import { ErrorBoundary } from "./ErrorBoundary";
import type { TabId } from "./tabs";

/** The signed-in application: navigation, the current tab's view, or the Review in its place. */
export function AppFrame() {
  const toast = useToast();
  const recordingActive = useRecordingActive();
  const [tab, setTab] = useState<TabId>("library");
  const [reviewTrade, setReviewTrade] = useState<TradeSummary | null>(null);
  const [reviewRows, setReviewRows] = useState<TradeSummary[]>([]);

  const chooseTab = useCallback((next: TabId) => {
    if (next === "settings") bridge.track("feature_used", { feature: "settings_opened" });
    setTab(next);
    setReviewTrade(null);
  }, []);

  useEffect(() => {
    const onRequest = () => {
      setTab("integrations");
      setReviewTrade(null);
    };
    window.addEventListener(INTEGRATIONS_TAB_REQUESTED, onRequest);
    return () => window.removeEventListener(INTEGRATIONS_TAB_REQUESTED, onRequest);
  }, []);

  useCoreEvent("clip-added", () => {
    toast.show("Clip ready ✓", "success");
  });

  const position = reviewTrade ? reviewPosition(reviewRows, reviewTrade) : null;

  const step = (direction: -1 | 1, via: "button" | "hotkey") => {
    if (!position) return;
    const target = reviewRows[position.index + direction];
    if (!target) return;
    bridge.track("review_nav", { direction: direction < 0 ? "prev" : "next", via });
    setReviewTrade(target);
  };

  const onRows = useCallback((rows: TradeSummary[]) => setReviewRows(reviewableTrades(rows)), []);

  let view;
  if (reviewTrade) {
    view = (
      <ReviewPage
        key={reviewTrade.id}
        trade={reviewTrade}
        onBack={() => setReviewTrade(null)}
        position={position}
        onStep={step}
      />
    );
  } else if (tab === "library") {
    view = (
      <LibraryView
        onOpenTrade={setReviewTrade}
        onNavigate={chooseTab}
        onRows={onRows}
        recordingActive={recordingActive}
      />
    );
  } else if (tab === "timeline") {
    view = <TimelineView />;
  } else if (tab === "record") {
    view = <RecordView />;
  } else if (tab === "integrations") {
    view = <IntegrationsView />;
  } else {
    view = <SettingsView />;
  }

  return (
    <div className="app-frame">
      <SetupOffer />
      <NavBar tab={tab} onChooseTab={chooseTab} />
      <DegradedBanner onOpenRecord={() => chooseTab("record")} />
      <main className="app-main">
        {/* Another tab or trade starts the view afresh and clears a caught error. */}
        <ErrorBoundary key={`${tab}:${reviewTrade?.id ?? ""}`}>{view}</ErrorBoundary>
      </main>
      <TelemetryNotice />
      <WhatsNewPrompt />
    </div>
  );
}
