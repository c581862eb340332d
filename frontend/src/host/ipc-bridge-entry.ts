// Entry of the injected bridge script. The host replaces each quoted placeholder below with a
// JSON string before it injects the script; the built script itself holds no key.
import { installBridge } from "./ipc-bridge";

const ORIGINS_JSON = "@VF_ORIGINS@";
const HANDLER = "@VF_HANDLER@";
const KEY = "@VF_KEY@";

installBridge(window, {
  origins: JSON.parse(ORIGINS_JSON) as string[],
  handler: HANDLER,
  key: KEY,
});
