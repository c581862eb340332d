// The face of ui/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { App } from "./app";
export { Services } from "./context";
export { ChatController } from "./views/chat/controller";
export { loadMarkdownRenderer } from "./views/chat/markdown";
export { memoryViewDeps } from "./views/memory-bank";
// </faces>
