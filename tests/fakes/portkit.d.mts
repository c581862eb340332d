// Types of portkit.mjs for the front-end's tests.
export interface AdoptedPorts {
  ports: number[];
  listening: Promise<void>;
}
export function adoptPorts(count: number, host?: string): Promise<AdoptedPorts>;
export interface HeldPort {
  port: number;
  release(): Promise<void>;
}
export function holdPort(): Promise<HeldPort>;
export function ownsListener(pid: number, port: number): boolean;
