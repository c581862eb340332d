// Lengths and cuts of text in characters (Unicode code points), as the page's limits are given:
// "the first 40 characters" of a title, a preview of 220, a name of 80. A JavaScript string counts
// UTF-16 units, and a character outside the basic plane (an emoji, a rare CJK character) takes two;
// cutting by units can split such a pair and leave half a character, which no JSON text can carry
// to the back-end. Every cut to a length in characters goes through these helpers.

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// The length of `text` in UTF-8 bytes (a lone surrogate counts as the three bytes of its
// replacement), counted without encoding it.
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) n += 1;
    else if (unit < 0x800) n += 2;
    else if (isHigh(unit) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// The number of characters of `text` (a surrogate pair counts once, a lone surrogate once).
export function charLength(text: string): number {
  let n = text.length;
  for (let i = 0; i + 1 < text.length; i++)
    if (isHigh(text.charCodeAt(i)) && isLow(text.charCodeAt(i + 1))) {
      n--;
      i++;
    }
  return n;
}

// The UTF-16 index after the first `count` characters (the text's length when it has no more).
function unitsOfFirst(text: string, count: number): number {
  let i = 0;
  for (let c = 0; c < count && i < text.length; c++)
    i += isHigh(text.charCodeAt(i)) && i + 1 < text.length && isLow(text.charCodeAt(i + 1)) ? 2 : 1;
  return i;
}

// The first `count` characters of `text`.
export function firstChars(text: string, count: number): string {
  if (count <= 0) return "";
  return text.length <= count ? text : text.slice(0, unitsOfFirst(text, count));
}

// The last `count` characters of `text`.
export function lastChars(text: string, count: number): string {
  if (count <= 0) return "";
  if (text.length <= count) return text;
  let i = text.length;
  for (let c = 0; c < count && i > 0; c++)
    i -= isLow(text.charCodeAt(i - 1)) && i >= 2 && isHigh(text.charCodeAt(i - 2)) ? 2 : 1;
  return text.slice(i);
}

// `text` when it has at most `max` characters, else its first `keep` characters (`max` unless
// given) followed by `mark`.
export function cutChars(text: string, max: number, mark = "", keep = max): string {
  if (text.length <= max || charLength(text) <= max) return text;
  return firstChars(text, keep) + mark;
}
