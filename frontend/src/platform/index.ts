// The bridge's transport, the environment (clock, events, storage), HTTP, dialogs, clipboard, log masking.
// Other folders import platform/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { readClipboardImage } from "./clipboard";
export { pickFiles, pickFolder } from "./dialog";
export { browserEnv, safeGet, safeRemove, safeSet } from "./env";
export type { Env, TimerId } from "./env";
export { httpFetch, toBase64 } from "./http";
export type { HttpInit, HttpResponse } from "./http";
export { cutText, describeThrown, isSecretName, keptContextKeys, maskTokenShapes, redactContext } from "./redact";
export { bridgeTransport, errorText, subscribe } from "./transport";
export type { Transport, Unlisten } from "./transport";
// </faces>
