// Signing in: the magic link and the social sign-in that start it, and the one-time code (typed in
// or brought by a desktop link) that completes it, with the first sync it may start.
import { safeGet, safeRemove, safeSet } from "../platform";
import { failureText } from "./api";
import { refreshView, dropStaleKeys, sendRecovery } from "./account-refresh";
import type { AccountSyncRuns } from "./account-runs";
import { deviceNameFor, NOT_CONFIGURED, type AccountState, type AuthState } from "./account-state";
import { unwrapRecoveryEnvelope } from "./keys";
import type { ExchangeAnswer } from "./service";

export const SIGN_IN_WINDOW_MS = 15 * 60 * 1000;
export const SIGN_IN_STARTED_KEY = "veldraorlix:cloud-sign-in-started-at";

function markSignInStarted(s: AccountState) {
  safeSet(s.deps.host.env, SIGN_IN_STARTED_KEY, String(s.deps.host.env.now()));
}
function signInRecent(s: AccountState): boolean {
  const at = Number(safeGet(s.deps.host.env, SIGN_IN_STARTED_KEY));
  return Number.isFinite(at) && at > 0 && s.deps.host.env.now() - at <= SIGN_IN_WINDOW_MS;
}

export async function requestMagicLink(s: AccountState, email: string): Promise<boolean> {
  try {
    const base = s.deps.cloud.signInBase;
    if (!base || !s.deps.cloud.service) throw new Error(NOT_CONFIGURED);
    await s.deps.cloud.service.magicLink(email.trim(), base);
    markSignInStarted(s);
    s.deps.ui.notify?.("Link sent", "Check your email.");
    return true;
  } catch {
    s.deps.ui.notify?.("Couldn't send link", "Try again.");
    return false;
  }
}

export async function startSocialSignIn(s: AccountState, provider: string): Promise<void> {
  try {
    const base = (s.deps.cloud.signInBase ?? "").replace(/\/+$/, "");
    if (!base || !s.deps.ui.openUrl) throw new Error(NOT_CONFIGURED);
    const url = `${base}/desktop/auth/social/${encodeURIComponent(provider)}?client_id=${encodeURIComponent("veldra-fenn-desktop")}`;
    markSignInStarted(s);
    await s.deps.ui.openUrl(url);
  } catch (err) {
    s.patch({ authError: failureText(err, "Failed to open the sign-in flow.") });
  }
}

async function exchangeCode(s: AccountState, code: string): Promise<ExchangeAnswer> {
  s.authLog("INFO", "sign_in_started", "Completing desktop sign-in with a one-time code.");
  await s.ensureDeviceIdentity();
  return s.service().exchange({
    code,
    deviceName: s.auth.deviceName ?? deviceNameFor(s.deps.host.platform),
    installId: await s.installId(),
    devicePublicKey: s.auth.devicePublicKey ?? "",
  });
}

async function completeFromExchange(s: AccountState, answer: ExchangeAnswer): Promise<void> {
  let next: AuthState = { ...s.auth };
  if (next.userId && next.userId !== answer.user?.id)
    next = { ...next, rootKey: null, recoveryKey: null, rootKeyFingerprint: null };
  next = {
    ...next,
    sessionToken: answer.token,
    userId: answer.user?.id,
    userEmail: answer.user?.email,
    userName: answer.user?.name ?? null,
    deviceId: answer.device?.id,
  };
  await s.saveAuth(next);
  const expected = answer.syncAccount?.rootKeyFingerprint ?? null;
  await dropStaleKeys(s, expected);
  if (answer.device?.status === "pending" && answer.syncAccount?.bootstrapped) {
    let rootKey = s.auth.rootKey ?? null;
    if (!rootKey && s.auth.recoveryKey) {
      try {
        const materials = await s.service().keyMaterials(answer.token);
        if (materials?.recoveryEnvelope)
          rootKey = await unwrapRecoveryEnvelope(materials.recoveryEnvelope, s.auth.recoveryKey, expected);
      } catch {
        rootKey = null;
      }
    }
    if (rootKey) await sendRecovery(s, rootKey, s.auth.recoveryKey ?? null);
  }
  s.authLog("INFO", "sign_in_completed", "Desktop sign-in completed.");
  safeRemove(s.deps.host.env, SIGN_IN_STARTED_KEY);
  await refreshView(s);
}

export async function completeSignInCode(s: AccountState, runs: AccountSyncRuns, code: string): Promise<boolean> {
  const c = code.trim();
  if (!c) {
    s.patch({ authError: "A one-time sign-in code is required." });
    return false;
  }
  s.patch({ authBusy: true, authError: null });
  try {
    await completeFromExchange(s, await exchangeCode(s, c));
    s.patch({ authBusy: false, firstSyncChoice: null });
    if (s.readyToSync()) await runs.syncNow("auth");
    return true;
  } catch (err) {
    s.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
    return false;
  }
}

// A sign-in callback from a desktop link: either an error text or a one-time code.
export async function handleDeepLink(
  s: AccountState,
  runs: AccountSyncRuns,
  result: { code: string } | { error: string },
): Promise<void> {
  if ("error" in result) {
    s.patch({ authError: result.error, authBusy: false });
    s.authLog("WARN", "deep_link_returned_error", "Auth deep link returned an error.");
    return;
  }
  s.patch({ authBusy: true, authError: null });
  try {
    const recent = signInRecent(s);
    const answer = await exchangeCode(s, result.code);
    const otherUser = !!s.auth.userId && s.auth.userId !== answer.user?.id;
    if (!recent || otherUser) {
      // A callback this device did not ask for, or one for another account: ask before the
      // stored account changes; a refusal ends the new session and keeps everything as it was.
      const yes = (await s.deps.ui.confirm?.(`Sign in as ${answer.user?.email ?? "another account"}?`)) ?? false;
      if (!yes) {
        try {
          await s.service().signOut(answer.token);
        } catch {
          /* the new session simply expires */
        }
        s.patch({ authBusy: false });
        s.authLog("INFO", "deep_link_declined", "Desktop sign-in was declined.");
        return;
      }
    }
    await completeFromExchange(s, answer);
    s.patch({ authBusy: false, authError: null, firstSyncChoice: null });
    s.authLog("INFO", "deep_link_completed", "Deep-link sign-in completed successfully.", {
      userId: s.auth.userId,
      deviceStatus: s.state.device?.status,
    });
    if ((s.deps.ui.dataSyncEnabled?.() ?? true) && s.readyToSync()) await runs.syncNow("auth");
  } catch (err) {
    s.patch({ authBusy: false, authError: failureText(err, "Failed to complete sign-in.") });
    s.authLog("ERROR", "deep_link_failed", "Deep-link sign-in failed.", { error: failureText(err, "") });
  }
}
