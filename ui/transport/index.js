// The pages' transport to the program: one WebSocket per window to the program's loopback server.
// The window's token comes from the page address's fragment ("#ow=..."); the program knows the
// calling window from it alone. Messages (one JSON text each):
//   page -> program  {"id": n, "cmd": name, "args": {...}}
//   program -> page  {"id": n, "ok": value} | {"id": n, "err": value} | {"event": name, "payload": value}
// The shell's own services travel as commands named "shell:..." (SHELL_COMMANDS); the program
// checks each against the window's grants like any other call. What the browser tells only the
// page (focus, moves, size) goes to the program as facts (PAGE_FACTS); the program's window model
// answers with the window events (WINDOW_EVENTS) that the window handlers hear, so they read alike
// whichever side saw the change.

/** The shell services this module calls, by what they do. The program answers exactly these. */
export const SHELL_COMMANDS = Object.freeze({
  windowLabel: "shell:window.label",
  minimize: "shell:window.minimize",
  hide: "shell:window.hide",
  isVisible: "shell:window.is_visible",
  isMinimized: "shell:window.is_minimized",
  outerPosition: "shell:window.outer_position",
  startDragging: "shell:window.start_dragging",
  appVersion: "shell:app.version",
  openUrl: "shell:opener.open_url", // {url, with}
  messageDialog: "shell:dialog.message", // {message, title, kind, okLabel, cancelLabel}
});

/** Facts of the browser window, physical pixels; nobody waits for their answer. */
export const PAGE_FACTS = Object.freeze({
  focusChanged: "shell:window.focus_changed", // {focused}
  moved: "shell:window.moved", // {x, y}
  resized: "shell:window.resized", // {width, height}
});

/** Events the program sends to this window's page about its window. */
export const WINDOW_EVENTS = Object.freeze({
  focus: "shell://window-focus", // bool
  moved: "shell://window-moved", // {x, y}
  resized: "shell://window-resized", // {width, height}
  title: "shell://window-title", // text: the document's (and so the window's) title
});

// How often the page looks for a move of its window: browsers report none.
const MOVE_POLL_MS = 500;

/** The window token ("ow") and the one-time title ("wt") in a page address's fragment. */
export function fragmentParams(hash) {
  const params = new URLSearchParams(String(hash ?? "").replace(/^#/, ""));
  return { token: params.get("ow") || null, marker: params.get("wt") || null };
}

/** The bridge address for a page served at `location` with `token`. */
export function bridgeUrl(location, token) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/bridge?ow=${encodeURIComponent(token)}`;
}

function openSocket(url, WebSocketImpl) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocketImpl(url);
    const failed = () => reject(new Error("Could not connect to Ostrelle"));
    socket.addEventListener("open", () => {
      socket.removeEventListener("error", failed);
      socket.removeEventListener("close", failed);
      resolve(socket);
    });
    socket.addEventListener("error", failed);
    socket.addEventListener("close", failed);
  });
}

function physical(value, scale) {
  return Math.round(value * scale);
}

/**
 * Builds the transport over an open socket. `view` is the page's window object (focus, resize and
 * position facts); tests pass their own.
 */
export async function createTransport(socket, view) {
  let nextId = 1;
  let lostReason = null;
  let ownLabel = null;
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();
  const lostHandlers = new Set();
  const focusHandlers = new Set();
  const resizeHandlers = new Set();
  const moveHandlers = new Set();

  function call(cmd, args = {}) {
    if (lostReason !== null) return Promise.reject(lostReason);
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        socket.send(JSON.stringify({ id, cmd, args }));
      } catch (error) {
        pending.delete(id);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  }

  // A fact for the program's model; nobody waits for its answer.
  function tell(cmd, args) {
    call(cmd, args).catch(() => {});
  }

  function hears(target) {
    if (target.kind === "label") return target.label === ownLabel;
    return true;
  }

  function deliver(message) {
    for (const [id, listener] of [...listeners]) {
      if (listener.event !== message.event || !hears(listener.target)) continue;
      try {
        listener.handler({ event: message.event, id, payload: message.payload ?? null });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function lose(reason) {
    if (lostReason !== null) return;
    lostReason = reason;
    for (const { reject } of pending.values()) reject(reason);
    pending.clear();
    stopWatching();
    for (const handler of [...lostHandlers]) handler(reason);
    lostHandlers.clear();
  }

  socket.addEventListener("message", (event) => {
    let message;
    try {
      message = JSON.parse(String(event.data));
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") return;
    if (typeof message.event === "string") {
      const own = windowHandlers.get(message.event);
      if (own) own(message.payload);
      else deliver(message);
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if ("err" in message) waiting.reject(message.err);
    else waiting.resolve(message.ok ?? null);
  });
  socket.addEventListener("close", (event) => lose(`Connection closed${event.reason ? `: ${event.reason}` : ""}`));
  socket.addEventListener("error", () => lose("Connection failed"));

  // Window facts: the browser tells the page, the page tells the program.
  const scale = () => view.devicePixelRatio || 1;
  const position = () => ({ x: physical(view.screenX ?? 0, scale()), y: physical(view.screenY ?? 0, scale()) });
  let lastPosition = position();
  const onFocus = () => tell(PAGE_FACTS.focusChanged, { focused: true });
  const onBlur = () => tell(PAGE_FACTS.focusChanged, { focused: false });
  const onResize = () =>
    tell(PAGE_FACTS.resized, { width: physical(view.innerWidth ?? 0, scale()), height: physical(view.innerHeight ?? 0, scale()) });
  const checkMove = () => {
    const now = position();
    if (now.x === lastPosition.x && now.y === lastPosition.y) return;
    lastPosition = now;
    tell(PAGE_FACTS.moved, now);
  };
  view.addEventListener?.("focus", onFocus);
  view.addEventListener?.("blur", onBlur);
  view.addEventListener?.("resize", onResize);
  const movePoll = view.setInterval ? view.setInterval(checkMove, MOVE_POLL_MS) : null;
  function stopWatching() {
    view.removeEventListener?.("focus", onFocus);
    view.removeEventListener?.("blur", onBlur);
    view.removeEventListener?.("resize", onResize);
    if (movePoll !== null) view.clearInterval(movePoll);
  }

  // The program's window events: the title is the document's; the rest go to the window handlers.
  const windowHandlers = new Map([
    [WINDOW_EVENTS.focus, (payload) => { for (const handler of [...focusHandlers]) handler(payload === true); }],
    [WINDOW_EVENTS.resized, () => { for (const handler of [...resizeHandlers]) handler(); }],
    [WINDOW_EVENTS.moved, (payload) => { for (const handler of [...moveHandlers]) handler({ x: payload?.x ?? 0, y: payload?.y ?? 0 }); }],
    [WINDOW_EVENTS.title, (payload) => { if (typeof payload === "string" && view.document) view.document.title = payload; }],
  ]);

  function subscribe(set, handler) {
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  }

  const transport = {
    invoke: (command, args) => call(command, args ?? {}),
    listen(event, target, handler) {
      if (lostReason !== null) return Promise.reject(lostReason);
      const id = nextListener++;
      listeners.set(id, { event, target, handler });
      return Promise.resolve(() => listeners.delete(id));
    },
    onConnectionLost(handler) {
      if (lostReason !== null) {
        handler(lostReason);
        return () => {};
      }
      lostHandlers.add(handler);
      return () => lostHandlers.delete(handler);
    },
    window: {
      label: () => (ownLabel !== null ? Promise.resolve(ownLabel) : call(SHELL_COMMANDS.windowLabel)),
      minimize: () => call(SHELL_COMMANDS.minimize).then(() => undefined),
      hide: () => call(SHELL_COMMANDS.hide).then(() => undefined),
      isVisible: () => call(SHELL_COMMANDS.isVisible),
      isMinimized: () => call(SHELL_COMMANDS.isMinimized),
      outerPosition: () => call(SHELL_COMMANDS.outerPosition),
      startDragging: () => call(SHELL_COMMANDS.startDragging).then(() => undefined),
      onFocusChanged: (handler) => subscribe(focusHandlers, handler),
      onResized: (handler) => subscribe(resizeHandlers, handler),
      onMoved: (handler) => subscribe(moveHandlers, handler),
    },
    appVersion: () => call(SHELL_COMMANDS.appVersion),
    openUrl: (url, openWith) => call(SHELL_COMMANDS.openUrl, { url, with: openWith ?? null }).then(() => undefined),
    messageDialog: (message, options) =>
      call(SHELL_COMMANDS.messageDialog, {
        message,
        title: options.title ?? null,
        kind: options.kind,
        okLabel: options.okLabel,
        cancelLabel: options.cancelLabel,
      }),
  };

  // The label decides which label-scoped listeners hear this window's events.
  try {
    ownLabel = await call(SHELL_COMMANDS.windowLabel);
  } catch {
    ownLabel = null;
  }
  return transport;
}

/** Connects the calling window to the program; the token comes from the page address's fragment. */
export async function connect() {
  const { token, marker } = fragmentParams(globalThis.location?.hash);
  if (token === null) throw new Error("This page was opened without its window token");
  // The program finds this page's native window by this title, then sends the real one.
  if (marker !== null && globalThis.document) globalThis.document.title = marker;
  const socket = await openSocket(bridgeUrl(globalThis.location, token), globalThis.WebSocket);
  return createTransport(socket, globalThis);
}
