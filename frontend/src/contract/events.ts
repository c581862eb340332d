// Every event that crosses the bridge, with its payload. `backEnd` events are raised by the back-end
// (their names are also constants in src/ipc/event_names.hpp; a unit test keeps the two lists equal);
// `page` events are emitted by the page itself through the event module.
import * as R from "./records.gen";
import { Lit, Nullable, Obj, Opt } from "./schema";
import { Type as T, type TSchema } from "@sinclair/typebox";

const closed = T.Object({ connectionId: T.Number(), written: Opt(T.Number()) });
const message = T.Object({ connectionId: T.Number(), data: T.String() });
// Install and update steps of a service; a local AI report may come without its service id.
const progress = (id: TSchema) =>
  T.Object({ service_id: id, stage: T.String(), progress: T.Number(), message: T.String() });

export const backEndEvents = {
  "app://quit-requested": T.Object({ deadlineMs: T.Number() }),
  "deep-link://new-url": T.Array(T.String()),
  "context-saver:progress": R.ContextSaverProgress,
  "local-ai:progress": progress(T.Optional(T.String())),
  "managed-service:progress": progress(T.String()),
  "mcp-server:providers-changed": T.Object({ action: T.String(), providerId: T.String() }),
  "mcp-server:resolve-pending-approval": T.Object({ requestId: T.String(), decision: T.String() }),
  "mcp-server:set-sender-groups": T.Object({ groups: T.Array(Obj) }),
  "model-download:progress": R.ModelDownloadProgress,
  "notification://action-performed": Obj,
  "orlix:bot-prompt": R.BotPromptEvent,
  "orlix:bot-startup": R.BotStartupProgress,
  "orlix:bot-update": R.BotUpdatePayload,
  "orlix:channel-message": R.InboundChannelMessage,
  "orlix:channel-status": R.ChannelStatus,
  "orlix:turn-queue-update": R.TurnQueueSnapshot,
  "orlix:whatsapp-pairing-code": T.String(),
  "orlix:whatsapp-qr": T.Object({ channel_id: T.String(), code: T.String() }),
  "remote-relay:event": T.Union([
    T.Object({ event: T.Literal("status"), status: T.String(), error: Nullable(T.String()) }),
    T.Object({ event: T.Literal("mobile-devices-changed"), mobileDevices: T.Array(R.RemoteMobileDeviceSummary) }),
    T.Object({ event: T.Literal("message"), message: Obj }),
  ]),
  "scheduled-jobs:dispatch-ready": T.Object({ dispatchId: T.String() }),
  "tool-shell-output": T.Object({ id: T.String(), output: T.String() }),
  "veldra-orlix-remote-client:closed": closed,
  "veldra-orlix-remote-client:message": message,
  "veldra-orlix-remote-host:closed": closed,
  // With the peer's address ("ip:port") beside its id.
  "veldra-orlix-remote-host:connected": T.Object({ connectionId: T.Number(), remoteAddress: Opt(T.String()) }),
  "veldra-orlix-remote-host:message": message,
  "veldra:email-service-changed": T.Null(),
};

export const pageEvents = {
  "app://quit-ready": T.Null(),
  "app-zoom-requested": T.Object({ action: Opt(Lit("actualSize", "zoomIn", "zoomOut")) }),
};

export const events = { ...backEndEvents, ...pageEvents };
