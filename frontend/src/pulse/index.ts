// The face of pulse/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { refreshPulseBrief } from "./brief";
// </faces>
