// The building blocks of the declarations: TypeBox schemas, which are JSON Schema at run time and
// TypeScript types at compile time.
import { Type as T, type TProperties, type TSchema } from "@sinclair/typebox";

// A value that may also be null.
export const Nullable = <S extends TSchema>(s: S) => T.Union([s, T.Null()]);
// A member that may be missing or null (the back-end's optional fields).
export const Opt = <S extends TSchema>(s: S) => T.Optional(Nullable(s));
// One of the given texts.
export const Lit = <L extends string>(...texts: L[]) => T.Union(texts.map((t) => T.Literal(t)));
// Any JSON object.
export const Obj = T.Record(T.String(), T.Unknown());
// An argument object the back-end reads member by member: these members and no other, so a misnamed
// one fails the type check and the check of what is sent, where the back-end would read it as missing.
export const Closed = <P extends TProperties>(members: P) => T.Object(members, { additionalProperties: false });
// A command without JSON arguments.
export const NoArgs = T.Object({});
// The answer of a command that answers nothing (null).
export const Done = T.Null();

export interface Declared<A extends TSchema = TSchema, R extends TSchema = TSchema> {
  args: A;
  answer: R;
}
export const cmd = <A extends TSchema, R extends TSchema>(args: A, answer: R): Declared<A, R> => ({ args, answer });
