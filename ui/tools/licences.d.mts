export function licenceAllowed(expression: unknown): boolean;
export function readPackage(dir: string): { name: string; version: string; licence: string; dir: string };
export function packageDirOf(file: string): string | null;
