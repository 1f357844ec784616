// A scripted transport for the bridge's unit tests: each command answers from a handler, events
// are delivered by `emit`, and the connection can be dropped.
import type { ListenTarget, Transport, TransportEvent, Unlisten } from "../../transport";

type Handler = (args: Readonly<Record<string, unknown>>) => unknown;

export interface FakeTransport extends Transport {
  answers: Map<string, Handler>;
  calls: Array<{ command: string; args: Readonly<Record<string, unknown>> }>;
  emit(event: string, payload: unknown): void;
  dropConnection(reason: string): void;
}

export function installFakeTransport(): FakeTransport {
  const listeners = new Map<string, Array<(e: TransportEvent) => void>>();
  const lost: Array<(reason: string) => void> = [];
  let nextId = 1;
  const fake: FakeTransport = {
    answers: new Map(),
    calls: [],
    invoke(command, args) {
      fake.calls.push({ command, args });
      const answer = fake.answers.get(command);
      if (!answer) return new Promise(() => undefined);
      try {
        return Promise.resolve(answer(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, _target: ListenTarget, handler: (e: TransportEvent) => void): Promise<Unlisten> {
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return Promise.resolve(() => list.splice(list.indexOf(handler), 1));
    },
    onConnectionLost(handler) {
      lost.push(handler);
      return () => lost.splice(lost.indexOf(handler), 1);
    },
    window: {
      label: () => Promise.resolve("main"),
      minimize: () => Promise.resolve(),
      hide: () => Promise.resolve(),
      isVisible: () => Promise.resolve(true),
      isMinimized: () => Promise.resolve(false),
      outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      startDragging: () => Promise.resolve(),
      onFocusChanged: () => Promise.resolve(() => undefined),
      onResized: () => Promise.resolve(() => undefined),
      onMoved: () => Promise.resolve(() => undefined),
    },
    appVersion: () => Promise.resolve("3.3.0"),
    openUrl: () => Promise.resolve(),
    messageDialog: () => Promise.resolve("Cancel"),
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, id: 1 + nextId++, payload });
    },
    dropConnection(reason) {
      for (const h of [...lost]) h(reason);
    },
  };
  globalThis.__OSTRELLE_TRANSPORT__ = fake;
  return fake;
}
