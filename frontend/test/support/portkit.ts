// The port kit of the back-end's tests (tests/fakes/portkit.mjs: held ports, servers handed sockets
// already listening, whether a process listens on a port), loaded from its own folder when a test
// runs, so that it finds its Python half beside it (a bundle would move it).
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import type * as Portkit from "../../../tests/fakes/portkit.mjs";

export const portkit = (root = process.cwd()): Promise<typeof Portkit> =>
  import(pathToFileURL(join(dirname(root), "tests", "fakes", "portkit.mjs")).href) as Promise<typeof Portkit>;
