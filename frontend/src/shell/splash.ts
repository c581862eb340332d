// The splash painted by index.html: faded as soon as the onboarding decision exists, then removed.

export const SPLASH_FADE_MS = 360;

export interface SplashHost {
  splash: { classList: { add(c: string): void }; remove(): void } | null;
  later(fn: () => void, ms: number): void;
}

export function hideSplash(host: SplashHost): void {
  const splash = host.splash;
  if (!splash) return;
  splash.classList.add("boot-splash-hidden");
  host.later(() => splash.remove(), SPLASH_FADE_MS);
}
