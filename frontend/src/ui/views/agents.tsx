// The Agents view lives in ./agents/.
export { default } from "./agents/view";
