// Incremental decoders of the two streaming formats: server-sent events and newline-delimited JSON.
// Text is decoded in streaming mode; an incomplete piece is carried to the next chunk.
import { tryParseJson } from "../contract";

export interface SseEvent {
  event: string | null;
  data: string;
}

export class SseDecoder {
  private decoder = new TextDecoder();
  private rest = "";
  // Whether the stream's "[DONE]" mark has come (the mark itself is not an event).
  done = false;

  push(bytes: Uint8Array): SseEvent[] {
    return this.split(this.rest + this.decoder.decode(bytes, { stream: true }), false);
  }
  end(): SseEvent[] {
    return this.split(this.rest + this.decoder.decode(), true);
  }

  private split(text: string, final: boolean): SseEvent[] {
    // A carriage return at the end may be the first half of a CRLF in the next chunk.
    const held = !final && text.endsWith("\r") ? "\r" : "";
    const pieces = (held ? text.slice(0, -1) : text).replace(/\r\n?/g, "\n").split("\n\n");
    this.rest = final ? "" : (pieces.pop() ?? "") + held;
    const out: SseEvent[] = [];
    for (const piece of pieces) {
      let event: string | null = null;
      let data = "";
      let hasData = false;
      for (const line of piece.split("\n")) {
        if (line.startsWith("event:")) event = line.slice(6).trim();
        else if (line.startsWith("data:")) {
          data += line.slice(5).replace(/^\s+/, "");
          hasData = true;
        }
      }
      if (data === "[DONE]") this.done = true;
      if (!hasData || data === "[DONE]") continue;
      out.push({ event, data });
    }
    return out;
  }
}

export class NdjsonDecoder {
  private decoder = new TextDecoder();
  private rest = "";

  push(bytes: Uint8Array): unknown[] {
    return this.split(this.rest + this.decoder.decode(bytes, { stream: true }), false);
  }
  end(): unknown[] {
    return this.split(this.rest + this.decoder.decode(), true);
  }

  private split(text: string, final: boolean): unknown[] {
    const lines = text.split("\n");
    this.rest = final ? "" : (lines.pop() ?? "");
    const out: unknown[] = [];
    for (const raw of lines) {
      const line = raw.trim();
      if (!line) continue;
      // A line that does not parse is skipped.
      const v = tryParseJson(line);
      if (v !== undefined) out.push(v);
    }
    return out;
  }
}
