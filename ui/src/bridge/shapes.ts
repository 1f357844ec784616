// Checks of what the program sends, so that a reply or payload of the wrong shape is caught at the
// bridge instead of deep in a view. Only the fields the pages read are checked; others pass.

export class ShapeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ShapeError";
  }
}

export type Check<T> = (value: unknown, at?: string) => T;

function where(at: string | undefined): string {
  return at ? ` at ${at}` : "";
}

export const bool: Check<boolean> = (v, at) => {
  if (typeof v !== "boolean") throw new ShapeError(`expected true or false${where(at)}`);
  return v;
};

export const str: Check<string> = (v, at) => {
  if (typeof v !== "string") throw new ShapeError(`expected text${where(at)}`);
  return v;
};

export const num: Check<number> = (v, at) => {
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(`expected a number${where(at)}`);
  return v;
};

export const nothing: Check<null> = (v, at) => {
  if (v !== null && v !== undefined) throw new ShapeError(`expected nothing${where(at)}`);
  return null;
};

/** Accepts null, or an absent value, besides what `check` accepts. */
export function nullable<T>(check: Check<T>): Check<T | null> {
  return (v, at) => (v === null || v === undefined ? null : check(v, at));
}

export function oneOf<const T extends string>(values: readonly T[]): Check<T> {
  return (v, at) => {
    if (typeof v !== "string" || !(values as readonly string[]).includes(v)) {
      throw new ShapeError(`expected one of ${values.join(", ")}${where(at)}`);
    }
    return v as T;
  };
}

export function arrayOf<T>(check: Check<T>): Check<T[]> {
  return (v, at) => {
    if (!Array.isArray(v)) throw new ShapeError(`expected a list${where(at)}`);
    return v.map((item, i) => check(item, `${at ?? ""}[${i}]`));
  };
}

type Checked<S> = { [K in keyof S]: S[K] extends Check<infer T> ? T : never };

export function record<S extends Record<string, Check<unknown>>>(fields: S): Check<Checked<S>> {
  return (v, at) => {
    if (typeof v !== "object" || v === null || Array.isArray(v)) {
      throw new ShapeError(`expected an object${where(at)}`);
    }
    const source = v as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(fields)) {
      out[key] = fields[key]!(source[key], at ? `${at}.${key}` : key);
    }
    return out as Checked<S>;
  };
}
