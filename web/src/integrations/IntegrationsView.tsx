import { ViewPlaceholder } from "../shared/ViewPlaceholder";

export function IntegrationsView() {
  return <ViewPlaceholder title="Integrations" />;
}
