import { Appearance } from "../themes/Appearance";
import { ViewPlaceholder } from "../shared/ViewPlaceholder";

export function SettingsView() {
  return (
    <ViewPlaceholder title="Settings">
      <Appearance />
    </ViewPlaceholder>
  );
}
