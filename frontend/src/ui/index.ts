// The window's views and the app shell that hosts them.
// Other folders import ui/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { App } from "./app";
export { Services } from "./context";
export { ChatController } from "./views/chat/controller";
export { loadMarkdownRenderer } from "./views/chat/markdown";
export { memoryViewDeps } from "./views/memory-bank";
// </faces>
