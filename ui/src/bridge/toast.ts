// The toast service: pages call `toast`; the page's one Toaster shows them.
export type ToastKind = "success" | "info" | "warning" | "error";

export interface ToastOptions {
  description?: string;
  action?: { label: string; onClick: () => void };
  duration?: number;
}

export interface Toast extends ToastOptions {
  id: number;
  kind: ToastKind;
  title: string;
}

export const DEFAULT_DURATION_MS = 5000;
export const MAX_VISIBLE = 4;

type Listener = (toasts: readonly Toast[]) => void;

let nextId = 1;
let toasts: Toast[] = [];
const listeners = new Set<Listener>();
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function publish(): void {
  for (const l of listeners) l(toasts);
}

export function dismissToast(id: number): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

function show(kind: ToastKind, title: string, options: ToastOptions = {}): number {
  const id = nextId++;
  toasts = [...toasts, { id, kind, title, ...options }];
  timers.set(
    id,
    setTimeout(() => dismissToast(id), options.duration ?? DEFAULT_DURATION_MS),
  );
  publish();
  return id;
}

export const toast = Object.assign((title: string, options?: ToastOptions) => show("info", title, options), {
  success: (title: string, options?: ToastOptions) => show("success", title, options),
  info: (title: string, options?: ToastOptions) => show("info", title, options),
  warning: (title: string, options?: ToastOptions) => show("warning", title, options),
  error: (title: string, options?: ToastOptions) => show("error", title, options),
});

export function subscribeToasts(listener: Listener): () => void {
  listeners.add(listener);
  listener(toasts);
  return () => listeners.delete(listener);
}

/** The newest toasts that fit on screen, oldest first. */
export function visibleToasts(all: readonly Toast[]): readonly Toast[] {
  return all.slice(Math.max(0, all.length - MAX_VISIBLE));
}
