// The commands the sign-in client calls itself, outside the bridge's table: its session
// storage lives in the credential store, its Google sign-in needs the loopback listener.

import { type Invoke, invoke as coreInvoke } from "./invoke";
import type { LoopbackStart } from "./types";

export const DIRECT_COMMANDS = ["secret_get", "secret_set", "secret_delete", "start_loopback", "telemetry_set_user"] as const;

export function createDirectCommands(invoke: Invoke) {
  return {
    secretGet: (key: string) => invoke<string | null>("secret_get", { key }),
    secretSet: (key: string, value: string) => invoke<null>("secret_set", { key, value }),
    secretDelete: (key: string) => invoke<null>("secret_delete", { key }),
    startLoopback: () => invoke<LoopbackStart>("start_loopback", {}),
    telemetrySetUser: (userId: string | null) => invoke<null>("telemetry_set_user", { userId }),
  };
}

export const direct = createDirectCommands(coreInvoke);
