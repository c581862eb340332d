// The names of the events the back-end raises to the page, each defined once. The page declares the
// same names with their payloads (frontend/src/contract/events.ts); a front-end unit test keeps the
// two lists equal.
#pragma once

#include <string_view>

namespace vf::ipc::events {

// Names are compared whole, as RecordingEventSink does, so changing one character still compiles
// but makes a wait for the old name time out. Each constant views a string literal, so a thread or
// coroutine may keep it without copying the text.
inline constexpr std::string_view kQuitRequested = "app://quit-requested";
// The separator is part of the name and varies: some names use `://`, most a single colon.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";
inline constexpr std::string_view kContextSaverProgress = "context-saver:progress";
inline constexpr std::string_view kLocalAiProgress = "local-ai:progress";
inline constexpr std::string_view kManagedServiceProgress = "managed-service:progress";
// This constant and the next two leave the prefix out of their identifiers, so search for the
// string as well as the constant.
inline constexpr std::string_view kProvidersChanged = "mcp-server:providers-changed";
inline constexpr std::string_view kResolvePendingApproval = "mcp-server:resolve-pending-approval";
inline constexpr std::string_view kSetSenderGroups = "mcp-server:set-sender-groups";
inline constexpr std::string_view kModelDownloadProgress = "model-download:progress";
inline constexpr std::string_view kNotificationAction = "notification://action-performed";
inline constexpr std::string_view kBotPrompt = "orlix:bot-prompt";
inline constexpr std::string_view kBotStartup = "orlix:bot-startup";
inline constexpr std::string_view kBotUpdate = "orlix:bot-update";
inline constexpr std::string_view kChannelMessage = "orlix:channel-message";
inline constexpr std::string_view kChannelStatus = "orlix:channel-status";
inline constexpr std::string_view kTurnQueueUpdate = "orlix:turn-queue-update";
inline constexpr std::string_view kWhatsAppPairingCode = "orlix:whatsapp-pairing-code";
inline constexpr std::string_view kWhatsAppQr = "orlix:whatsapp-qr";
inline constexpr std::string_view kRemoteRelay = "remote-relay:event";
inline constexpr std::string_view kScheduledJobsDispatchReady = "scheduled-jobs:dispatch-ready";
// Has no colon at all, so splitting a name at its first colon finds no prefix here.
inline constexpr std::string_view kToolShellOutput = "tool-shell-output";
// The client and host names differ by one word, and only the host has a `connected` event; a
// listener on one side's `closed` or `message` does not receive the other's.
inline constexpr std::string_view kRemoteClientClosed = "veldra-orlix-remote-client:closed";
inline constexpr std::string_view kRemoteClientMessage = "veldra-orlix-remote-client:message";
inline constexpr std::string_view kRemoteHostClosed = "veldra-orlix-remote-host:closed";
inline constexpr std::string_view kRemoteHostConnected = "veldra-orlix-remote-host:connected";
inline constexpr std::string_view kRemoteHostMessage = "veldra-orlix-remote-host:message";
// A prefix test for this name must include the colon, because the five names above begin with the
// same word.
inline constexpr std::string_view kEmailServiceChanged = "veldra:email-service-changed";

// Raised by the page itself; the back-end waits for it.
inline constexpr std::string_view kQuitReady = "app://quit-ready";

}  // namespace vf::ipc::events
