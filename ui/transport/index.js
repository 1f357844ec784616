// The pages' transport to the program: one WebSocket per window to the program's loopback server.
// The window's token comes from the page address's fragment ("#ow=..."); the program knows the
// calling window from it alone. Messages (one JSON text each):
//   page -> program  {"id": n, "cmd": name, "args": {...}}
//   program -> page  {"id": n, "ok": value} | {"id": n, "err": value} | {"event": name, "payload": value}
// The shell's own services travel as commands named "shell:..." (SHELL_COMMANDS); the program
// checks each against the window's grants like any other call.

/** The shell services this module calls, by what they do. The program answers exactly these. */
export const SHELL_COMMANDS = Object.freeze({
  windowLabel: "shell:window.label",
  minimize: "shell:window.minimize",
  hide: "shell:window.hide",
  isVisible: "shell:window.is_visible",
  isMinimized: "shell:window.is_minimized",
  outerPosition: "shell:window.outer_position",
  startDragging: "shell:window.start_dragging",
  // Facts only the page sees in a browser window, so that the program's window model learns them.
  focusChanged: "shell:window.focus_changed", // {focused}
  resized: "shell:window.resized", // {width, height} physical pixels
  moved: "shell:window.moved", // {x, y} physical pixels
  appVersion: "shell:app.version",
  openUrl: "shell:opener.open_url", // {url, with}
  messageDialog: "shell:dialog.message", // {message, title, kind, okLabel, cancelLabel}
});

// How often the page looks for a move of its window: browsers report none.
const MOVE_POLL_MS = 500;

/** The window token in a page address's fragment, or null. */
export function tokenFromHash(hash) {
  const params = new URLSearchParams(String(hash ?? "").replace(/^#/, ""));
  const token = params.get("ow");
  return token ? token : null;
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
      deliver(message);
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

  // Window facts: the browser tells the page, the page tells the program and its own handlers.
  const scale = () => view.devicePixelRatio || 1;
  let lastPosition = { x: physical(view.screenX ?? 0, scale()), y: physical(view.screenY ?? 0, scale()) };
  const onFocus = () => {
    tell(SHELL_COMMANDS.focusChanged, { focused: true });
    for (const handler of [...focusHandlers]) handler(true);
  };
  const onBlur = () => {
    tell(SHELL_COMMANDS.focusChanged, { focused: false });
    for (const handler of [...focusHandlers]) handler(false);
  };
  const onResize = () => {
    tell(SHELL_COMMANDS.resized, { width: physical(view.outerWidth ?? 0, scale()), height: physical(view.outerHeight ?? 0, scale()) });
    for (const handler of [...resizeHandlers]) handler();
  };
  const checkMove = () => {
    const position = { x: physical(view.screenX ?? 0, scale()), y: physical(view.screenY ?? 0, scale()) };
    if (position.x === lastPosition.x && position.y === lastPosition.y) return;
    lastPosition = position;
    tell(SHELL_COMMANDS.moved, position);
    for (const handler of [...moveHandlers]) handler(position);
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
  const token = tokenFromHash(globalThis.location?.hash);
  if (token === null) throw new Error("This page was opened without its window token");
  const socket = await openSocket(bridgeUrl(globalThis.location, token), globalThis.WebSocket);
  return createTransport(socket, globalThis);
}
