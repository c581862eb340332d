export * from "./describe";
export * from "./evaluate";
export * from "./policy";
export * from "./session";
export * from "./shell";
export * from "./store";
