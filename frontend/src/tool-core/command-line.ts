// A command line as a user would type it: arguments with blanks or quotes are quoted (an empty
// command is left out, so a list of arguments alone reads as they would follow it).
export function commandLine(command: string, args: readonly string[] = []): string {
  const quote = (a: string) => (a === "" ? "''" : /[\s'"\\$`]/.test(a) ? `'${a.replace(/'/g, `'\\''`)}'` : a);
  return [command, ...args].filter((a, i) => i > 0 || a).map(quote).join(" ");
}
