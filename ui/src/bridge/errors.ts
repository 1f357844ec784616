// Turning a rejection into the text a page shows.

function isUpdateIssue(v: unknown): v is { code: string; message: string; retryable: boolean } {
  if (typeof v !== "object" || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o.code === "string" && typeof o.message === "string" && typeof o.retryable === "boolean";
}

/** An update issue gives its message; a string stands; an error gives its message; else its string form. */
export function errorText(reason: unknown): string {
  if (isUpdateIssue(reason)) return reason.message;
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
