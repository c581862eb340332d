// The face of db/: what other folders import from it.

// <faces> generated: the names other folders import from this folder's files
export { runLegacyMigrations } from "./legacy";
export { AppDatabase, DbContext, NOW_SQL, SqlSession, deleteSetting, getSetting, setSetting } from "./session";
export type { Row, SqlRunner } from "./session";
// </faces>
