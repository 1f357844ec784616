// The one connection of this page to the program, over the transport adapter. Calls still pending
// when the connection goes are rejected with one text, which is logged once.
import type { ListenTarget, MessageDialogOptions, Transport, TransportEvent, Unlisten } from "@transport";
import { connect } from "@transport";

export const CONNECTION_LOST = "Connection to Ostrelle was lost";

declare global {
  // The scripted program of tests and `npm run dev`, put in place before the page scripts run.
  var __OSTRELLE_TRANSPORT__: Transport | undefined;
}

let transport: Promise<Transport> | null = null;
let lost = false;
const pending = new Set<(reason: unknown) => void>();

function connectionLost(reason: string): void {
  if (lost) return;
  lost = true;
  console.error(`${CONNECTION_LOST}:`, reason);
  for (const reject of pending) reject(CONNECTION_LOST);
  pending.clear();
}

function theTransport(): Promise<Transport> {
  transport ??= (async () => {
    try {
      const t = globalThis.__OSTRELLE_TRANSPORT__ ?? (await connect());
      t.onConnectionLost(connectionLost);
      return t;
    } catch (error) {
      connectionLost(error instanceof Error ? error.message : String(error));
      throw CONNECTION_LOST;
    }
  })();
  return transport;
}

/** Runs `op` on the transport; a lost connection rejects it with `CONNECTION_LOST`. */
export function withTransport<T>(op: (t: Transport) => Promise<T>): Promise<T> {
  if (lost) return Promise.reject(CONNECTION_LOST);
  return new Promise<T>((resolve, reject) => {
    pending.add(reject);
    theTransport()
      .then(op)
      .then(
        (value) => {
          pending.delete(reject);
          resolve(value);
        },
        (error: unknown) => {
          pending.delete(reject);
          reject(lost ? CONNECTION_LOST : error);
        },
      );
  });
}

export function invokeRaw(command: string, args: Readonly<Record<string, unknown>> = {}): Promise<unknown> {
  return withTransport((t) => t.invoke(command, args));
}

export function listenRaw(event: string, target: ListenTarget, handler: (event: TransportEvent) => void): Promise<Unlisten> {
  return withTransport((t) => t.listen(event, target, handler));
}

export const currentWindow = {
  label: () => withTransport((t) => t.window.label()),
  minimize: () => withTransport((t) => t.window.minimize()),
  hide: () => withTransport((t) => t.window.hide()),
  isVisible: () => withTransport((t) => t.window.isVisible()),
  isMinimized: () => withTransport((t) => t.window.isMinimized()),
  outerPosition: () => withTransport((t) => t.window.outerPosition()),
  startDragging: () => withTransport((t) => t.window.startDragging()),
  onFocusChanged: (handler: (focused: boolean) => void) => withTransport((t) => t.window.onFocusChanged(handler)),
  onResized: (handler: () => void) => withTransport((t) => t.window.onResized(handler)),
  onMoved: (handler: (position: { x: number; y: number }) => void) => withTransport((t) => t.window.onMoved(handler)),
};

export function appVersion(): Promise<string> {
  return withTransport((t) => t.appVersion());
}

export function openUrl(url: string, openWith?: string): Promise<void> {
  return withTransport((t) => t.openUrl(url, openWith));
}

export function messageDialog(message: string, options: MessageDialogOptions): Promise<string> {
  return withTransport((t) => t.messageDialog(message, options));
}
