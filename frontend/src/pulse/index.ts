// The Pulse brief.
// Other folders import pulse/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { refreshPulseBrief } from "./brief";
// </faces>
