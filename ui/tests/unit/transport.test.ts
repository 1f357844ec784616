// The program's transport module over a scripted socket: calls and replies by id, events by
// listener target, the program's window events, and the loss of the connection.
import { describe, expect, it, vi } from "vitest";
// @ts-expect-error: the module is plain JavaScript; its contract is index.d.ts
import { createTransport, fragmentParams, bridgeUrl, PAGE_FACTS, WINDOW_EVENTS } from "../../transport/index.js";

type Listener = (event: { data?: unknown; reason?: string }) => void;

class ScriptedSocket {
  sent: Array<{ id: number; cmd: string; args: Record<string, unknown> }> = [];
  private listeners = new Map<string, Listener[]>();
  constructor(private label: string | null) {}
  addEventListener(type: string, listener: Listener) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  send(text: string) {
    const call = JSON.parse(text);
    this.sent.push(call);
    if (call.cmd === "shell:window.label") {
      queueMicrotask(() => (this.label === null ? this.reply(call.id, false, "refused") : this.reply(call.id, true, this.label)));
    }
  }
  fire(type: string, event: { data?: unknown; reason?: string } = {}) {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
  reply(id: number, ok: boolean, value: unknown) {
    this.fire("message", { data: JSON.stringify(ok ? { id, ok: value } : { id, err: value }) });
  }
  event(event: string, payload: unknown) {
    this.fire("message", { data: JSON.stringify({ event, payload }) });
  }
}

function fakeView() {
  const target = new EventTarget();
  return {
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
    setInterval: vi.fn(() => 1),
    clearInterval: vi.fn(),
    devicePixelRatio: 1.5,
    screenX: 10,
    screenY: 20,
    innerWidth: 200,
    innerHeight: 100,
    document: { title: "ostrelle-marker" },
  };
}

describe("transport", () => {
  it("reads the token and the one-time title from the fragment and builds the bridge address", () => {
    expect(fragmentParams("#ow=abc&wt=ostrelle-1")).toEqual({ token: "abc", marker: "ostrelle-1" });
    expect(fragmentParams("")).toEqual({ token: null, marker: null });
    expect(bridgeUrl({ protocol: "http:", host: "127.0.0.1:4000" }, "a b")).toBe("ws://127.0.0.1:4000/bridge?ow=a%20b");
  });

  it("matches replies to calls by id and keeps rejections as the program sent them", async () => {
    const socket = new ScriptedSocket("main");
    const t = await createTransport(socket, fakeView());
    const first = t.invoke("get_state", {});
    const second = t.invoke("install_update_action", { kind: "x" });
    const [a, b] = socket.sent.slice(-2) as [ScriptedSocket["sent"][number], ScriptedSocket["sent"][number]];
    expect(b).toEqual({ id: b.id, cmd: "install_update_action", args: { kind: "x" } });
    socket.reply(b.id, false, { code: "c", message: "m", retryable: true });
    socket.reply(a.id, true, null);
    await expect(first).resolves.toBeNull();
    await expect(second).rejects.toEqual({ code: "c", message: "m", retryable: true });
  });

  it("hands events to listeners by target and the window events to the window handlers", async () => {
    const socket = new ScriptedSocket("guide");
    const view = fakeView();
    const t = await createTransport(socket, view);
    const heard: string[] = [];
    await t.listen("audio-level", { kind: "label", label: "guide" }, (e: { payload: unknown }) => heard.push(`guide ${e.payload}`));
    await t.listen("audio-level", { kind: "label", label: "main" }, (e: { payload: unknown }) => heard.push(`main ${e.payload}`));
    const unlisten = await t.listen("audio-level", { kind: "any" }, (e: { payload: unknown }) => heard.push(`any ${e.payload}`));
    socket.event("audio-level", 0.5);
    unlisten();
    socket.event("audio-level", 0.25);
    expect(heard).toEqual(["guide 0.5", "any 0.5", "guide 0.25"]);

    const focus: boolean[] = [];
    const moves: unknown[] = [];
    await t.window.onFocusChanged((f: boolean) => focus.push(f));
    await t.window.onMoved((p: unknown) => moves.push(p));
    socket.event(WINDOW_EVENTS.focus, true);
    socket.event(WINDOW_EVENTS.moved, { x: 3, y: 4 });
    socket.event(WINDOW_EVENTS.title, "Ostrelle Setup");
    expect(focus).toEqual([true]);
    expect(moves).toEqual([{ x: 3, y: 4 }]);
    expect(view.document.title).toBe("Ostrelle Setup");
    expect(heard).toHaveLength(3);

    // What the browser tells the page goes to the program, in physical pixels.
    view.dispatchEvent(new Event("blur"));
    view.dispatchEvent(new Event("resize"));
    expect(socket.sent.slice(-2).map((c) => [c.cmd, c.args])).toEqual([
      [PAGE_FACTS.focusChanged, { focused: false }],
      [PAGE_FACTS.resized, { width: 300, height: 150 }],
    ]);
  });

  it("rejects pending and later calls once the connection is gone, and says so once", async () => {
    const socket = new ScriptedSocket(null);
    const view = fakeView();
    const t = await createTransport(socket, view);
    const lost = vi.fn();
    t.onConnectionLost(lost);
    const pending = t.invoke("get_state", {});
    socket.fire("close", { reason: "bye" });
    socket.fire("error");
    await expect(pending).rejects.toBe("Connection closed: bye");
    await expect(t.invoke("get_state", {})).rejects.toBe("Connection closed: bye");
    await expect(t.listen("x", { kind: "any" }, () => {})).rejects.toBe("Connection closed: bye");
    expect(lost).toHaveBeenCalledTimes(1);
    expect(view.clearInterval).toHaveBeenCalled();
    const late = vi.fn();
    t.onConnectionLost(late);
    expect(late).toHaveBeenCalledWith("Connection closed: bye");
  });
});
