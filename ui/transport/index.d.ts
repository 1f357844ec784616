// The boundary between the pages and the program. The program's loopback server serves an ES
// module `index.js` beside this file that implements it over the window's own WebSocket; the
// page bridge (src/bridge) is its only user. Tests and `npm run dev` put a scripted program with
// the same shape in `globalThis.__OSTRELLE_TRANSPORT__` before the page scripts run, and the
// bridge then takes that instead.

/** Where a listener hears an event from. */
export type ListenTarget =
  /** Every event of that name, whatever window it was emitted to. */
  | { readonly kind: "any" }
  /** Events emitted to that window label, or to every window. */
  | { readonly kind: "label"; readonly label: string }
  /** Events emitted to the calling window, or to every window. */
  | { readonly kind: "window" };

/** One event as a listener receives it. `id` is the listener's registration id. */
export interface TransportEvent {
  readonly event: string;
  readonly id: number;
  readonly payload: unknown;
}

export type Unlisten = () => void;

export interface PhysicalPosition {
  readonly x: number;
  readonly y: number;
}

/**
 * Operations on the calling window. Each is checked against the window's grants by the program;
 * a refused one rejects with the program's refusal text.
 */
export interface WindowOps {
  /** The window's label: "main", "guide", "driver" or "widget". */
  label(): Promise<string>;
  minimize(): Promise<void>;
  hide(): Promise<void>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  /** Outer position in physical pixels. */
  outerPosition(): Promise<PhysicalPosition>;
  /** Starts moving the window with the pointer that is down now. */
  startDragging(): Promise<void>;
  /** The window gained (true) or lost (false) the keyboard focus. */
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
  onResized(handler: () => void): Promise<Unlisten>;
  /** The window moved; the handler gets the new outer position. */
  onMoved(handler: (position: PhysicalPosition) => void): Promise<Unlisten>;
}

export type MessageDialogKind = "info" | "warning" | "error";

export interface MessageDialogOptions {
  readonly title?: string;
  readonly kind: MessageDialogKind;
  /** Labels of the two buttons. */
  readonly okLabel: string;
  readonly cancelLabel: string;
}

export interface Transport {
  /**
   * Runs one of the program's own commands with its argument object. Resolves with the decoded
   * reply (null for commands that reply nothing); rejects with the program's error value as it
   * was sent: a string, or for one command an object {code, message, retryable}.
   */
  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown>;
  /** Registers a handler; resolves, once registered, with the function that removes it. */
  listen(event: string, target: ListenTarget, handler: (event: TransportEvent) => void): Promise<Unlisten>;
  /**
   * Called once when the connection to the program is gone for good. Calls still pending then
   * are the bridge's to reject; later calls reject at once.
   */
  onConnectionLost(handler: (reason: string) => void): Unlisten;
  readonly window: WindowOps;
  /** The program's version string, for example "3.3.0". */
  appVersion(): Promise<string>;
  /**
   * Opens an address with the system's handler (main window only). `openWith` names a program
   * to open it with.
   */
  openUrl(url: string, openWith?: string): Promise<void>;
  /** The native message dialog (main window only); resolves with the label of the chosen button. */
  messageDialog(message: string, options: MessageDialogOptions): Promise<string>;
}

/** Connects the calling window to the program; the token comes from the page address's fragment. */
export function connect(): Promise<Transport>;
