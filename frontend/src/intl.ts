// Date and time formatters, made once per locale and options and then reused.
//
// Each Intl.DateTimeFormat the page makes (and each Date#toLocaleString, #toLocaleDateString or
// #toLocaleTimeString call, which makes one) holds about 50 KB of native memory that the script
// engine does not count towards its collections. Made on every render or every model request, they
// grew the page by hundreds of megabytes an hour before anything freed them. Format dates through
// these helpers instead; the option sets the page uses are few, far under the cap.

const MAX_KEPT = 64;
const kept = new Map<string, Intl.DateTimeFormat>();
const zones = new Map<string, boolean>();

function remember<V>(map: Map<string, V>, key: string, value: V): V {
  if (map.size >= MAX_KEPT) map.delete(map.keys().next().value as string);
  map.set(key, value);
  return value;
}

// The formatter for a locale (undefined: the system's) and options; throws as the constructor does
// (a RangeError for an unknown time zone), and a formatter that could not be made is not kept.
export function dateTimeFormat(locale?: string, options?: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ""}\u0000${options ? JSON.stringify(options) : ""}`;
  return kept.get(key) ?? remember(kept, key, new Intl.DateTimeFormat(locale, options));
}

// Whether the engine knows an IANA time zone name.
export function isTimeZone(zone: string): boolean {
  const known = zones.get(zone);
  if (known !== undefined) return known;
  let ok = true;
  try {
    dateTimeFormat("en-US", { timeZone: zone });
  } catch {
    ok = false;
  }
  return remember(zones, zone, ok);
}

// The system's time zone as the engine resolves it ("" when it resolves none).
export const localTimeZone = (): string => dateTimeFormat().resolvedOptions().timeZone ?? "";

// A date through a formatter, "Invalid Date" for an invalid one as Date#toLocaleString gives.
export const formatDate = (f: Intl.DateTimeFormat, d: Date): string =>
  Number.isNaN(d.getTime()) ? "Invalid Date" : f.format(d);

// The system locale's forms of Date#toLocaleString, #toLocaleDateString and #toLocaleTimeString.
const DATE = { year: "numeric", month: "numeric", day: "numeric" } as const;
const TIME = { hour: "numeric", minute: "numeric", second: "numeric" } as const;
export const localeDateTime = (d: Date): string => formatDate(dateTimeFormat(undefined, { ...DATE, ...TIME }), d);
export const localeDate = (d: Date): string => formatDate(dateTimeFormat(undefined, DATE), d);
export const localeTime = (d: Date): string => formatDate(dateTimeFormat(undefined, TIME), d);

// A time a record holds as ISO text ("2026-12-27T08:18:25.723Z"), as the window shows times: the
// system locale's date and time. A text that is not a time stays as it is.
export function shownTime(iso: string): string {
  const d = new Date(iso);
  return /^\d{4}-\d{2}-\d{2}/.test(iso.trim()) && !Number.isNaN(d.getTime()) ? localeDateTime(d) : iso;
}
