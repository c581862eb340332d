import "./style.css";
import { hostBridge } from "./bridge";
import { boot } from "./shell";

const root = document.getElementById("root");
if (root) {
  void boot(hostBridge(), {
    root,
    splash: document.getElementById("boot-splash"),
    later: (fn, ms) => window.setTimeout(fn, ms),
  }).then((result) => {
    document.documentElement.dataset.booted = result.error ? "error" : "main";
  });
}
