// Types of contract-report.mjs.
export function pageCalls(srcDir: string): string[];
export function contractReport(srcDir: string, tallyDir: string, declaredRequired: (name: string) => boolean): boolean;
