// Failures as a person reads them: what failed, in plain words, and after it the detail as the
// network layer gave it (curl's text, an HTTP status with its address).

export interface PlainFailure {
  text: string;
  detail: string | null;
}

const CONNECT = /Failed to connect to (\S+) port (\d+)(?: after \d+ ms)?: [^\n]*/i;
const RESOLVE = /Could not resolve (?:host|proxy): (\S+)/i;
const TIMEOUT = /(?:Operation|Connection) timed out after \d+ milliseconds[^\n]*/i;
const TLS =
  /SSL certificate problem|SSL connect error|certificate verify failed|unable to get local issuer certificate/i;
// "404 Not Found for https://host/path", as the downloads report a refused request.
const STATUS_FOR = /\b([1-5]\d\d) ([A-Za-z][A-Za-z' -]*?) for (\S+)/;

function statusWords(status: number): string {
  if (status === 404 || status === 410) return "the server has no file at that address";
  if (status === 401 || status === 403)
    return "the server refused access (a sign-in or key is missing, or is not allowed there)";
  if (status === 429) return "the server refuses more requests for now";
  if (status >= 500) return "the server failed to answer";
  return "the server refused the request";
}

// The plain reading of a failure's text; a text of none of the known forms stays as it is.
export function plainFailure(raw: string): PlainFailure {
  let m: RegExpExecArray | null;
  if ((m = CONNECT.exec(raw)))
    return {
      text: `Nothing answered at ${m[1]}, port ${m[2]}: the service is not running there, or the address is wrong.`,
      detail: raw,
    };
  if ((m = RESOLVE.exec(raw)))
    return {
      text: `The name ${m[1]} could not be found: check the address, and that this computer is online.`,
      detail: raw,
    };
  if (TIMEOUT.test(raw)) return { text: "The server took too long to answer.", detail: raw };
  if (TLS.test(raw))
    return { text: "The secure connection could not be set up: the server's certificate is not trusted.", detail: raw };
  if ((m = STATUS_FOR.exec(raw))) {
    const before = raw.slice(0, m.index).replace(/[\s:]+$/, "");
    const words = statusWords(Number(m[1]));
    return { text: `${before ? `${before}: ` : ""}${words} (${m[1]} ${m[2]}).`, detail: m[3] };
  }
  return { text: raw, detail: null };
}

// A failure's plain text, its detail after it in a quieter line.
export function FailureText({ text, prefix }: { text: string; prefix?: string }) {
  const f = plainFailure(text);
  return (
    <>
      {prefix}
      {f.text}
      {f.detail && <span class="failure-detail"> Detail: {f.detail}</span>}
    </>
  );
}
