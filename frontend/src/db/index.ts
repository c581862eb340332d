// The application database: the session over the back-end's SQLite, settings, statements, the legacy import.
// Other folders import db/ through this face; inside it, files import each other by path.

// <faces> generated: the names other folders import from this folder's files
export { runLegacyMigrations } from "./legacy";
export {
  AppDatabase,
  DbContext,
  NOW_SQL,
  SqlSession,
  deleteSetting,
  getSetting,
  runInTransaction,
  setSetting,
} from "./session";
export type { Row, SqlRunner } from "./session";
// </faces>
