import { createRoot } from "react-dom/client";
import { bridge } from "./bridge/commandBridge";
import { connectBridge } from "./bridge/invoke";
import { AppRoot } from "./frame/AppRoot";
import { installErrorReporting } from "./frame/errorReporting";
import { installPageVisibility } from "./shared/pageVisibility";
import { applyTheme, readStoredTheme } from "./themes/themes";
import "./styles/fonts.css";
import "./themes/tokens.css";
import "./styles/base.css";
import "./shared/shared.css";
import "./themes/appearance.css";
import "./frame/frame.css";

connectBridge();
applyTheme(readStoredTheme());
installPageVisibility();
installErrorReporting(bridge.reportJsError);

const root = document.getElementById("root");
if (root) createRoot(root).render(<AppRoot />);
