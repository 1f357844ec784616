// The guide's microphone demo: a live level, a five-second recording, the program's processing,
// and playback with and without noise cancellation. Two counters let later actions win: the
// operation counter drops stale recording, processing and playback steps, and the monitor counter
// keeps only the newest live-monitor change.
import { Sequence, Store, errorText, sleep, type GuideSampleResult, commands } from "../bridge";

export const SENTENCES = [
  "The quick brown fox jumps over the lazy dog.",
  "The birch canoe slid on the smooth planks.",
  "Glue the sheet to the dark blue background.",
  "It's easy to tell the depth of a well.",
  "These days a chicken leg is a rare dish.",
  "Rice is often served in round bowls.",
  "The juice of lemons makes fine punch.",
  "The box was thrown beside the parked truck.",
  "The hogs were fed chopped corn and garbage.",
  "Four hours of steady work faced us.",
  "A large size in stockings is hard to sell.",
  "The boy was there when the sun rose.",
] as const;

export const MAX_DURATION_MS = 5000;
export const DISCARD_MS = 300;
export const BAR_COUNT = 64;
export const TICK_MS = 75;
export const MIN_COMPARISON_MS = 1200;
export const ENVIRONMENT = "room";
export const NO_MODEL = "Noise cancellation is unavailable for this demo.";
export const PLAYBACK_FAILED = "Playback failed. Check your output device and try again.";

export type DemoStage = "idle" | "starting" | "recording" | "processing" | "done" | "error";

/** Seconds as "0:SS", whole seconds. */
export function formatTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `0:${String(s).padStart(2, "0")}`;
}

/** Recorded seconds shown while recording: the start is discarded, the end is 5 s. */
export function elapsedAt(msSinceStart: number): number {
  return Math.min(5, Math.max(0, msSinceStart - DISCARD_MS) / 1000);
}

/** The index of the last bar that the elapsed time reaches. */
export function lastBar(elapsed: number): number {
  return Math.min(BAR_COUNT - 1, Math.floor(Math.min(1, elapsed / 5) * BAR_COUNT));
}

/** Fills the live bars up to the elapsed time with the level; `all` refills bars already set. */
export function fillBars(bars: readonly number[], elapsed: number, level: number, all: boolean): number[] {
  const out = bars.slice();
  const height = Math.min(1, 0.04 + 0.96 * Math.sqrt(Math.max(0, Math.min(1, level))));
  const last = lastBar(elapsed);
  for (let i = 0; i <= last; i += 1) {
    if (all || out[i] === 0) out[i] = Math.max(out[i] ?? 0, height);
  }
  return out;
}

/** Height in percent of a drawn bar. */
export function barHeight(value: number): number {
  return Math.max(7, value * 92);
}

export interface DemoState {
  stage: DemoStage;
  elapsed: number;
  duration: number;
  level: number;
  sentence: number;
  result: GuideSampleResult | null;
  liveBars: number[];
  returnedBars: number[];
  processedView: boolean;
  loop: boolean;
  playing: boolean;
  playhead: number;
  error: string | null;
  playbackError: string | null;
}

export interface AudioSource {
  readonly url: string;
  dispose(): void;
}

export interface Player {
  loop: boolean;
  currentTime: number;
  /** Resolves with the duration in seconds once known. */
  ready(): Promise<number>;
  play(): Promise<void>;
  pause(): void;
  onEnded(handler: () => void): void;
  dispose(): void;
}

export interface DemoEnvironment {
  program: Pick<
    typeof commands,
    "startGuideInputMonitor" | "stopGuideInputMonitor" | "startGuideRecording" | "stopGuideRecording" | "processGuideRecording"
  >;
  source(base64: string): AudioSource;
  player(source: AudioSource, loop: boolean): Player;
  now(): number;
  /** Calls `frame` on every animation frame until the returned function is called. */
  everyFrame(frame: () => void): () => void;
}

const zeros = () => new Array<number>(BAR_COUNT).fill(0);

function realDevice(device: string): boolean {
  return device !== "" && device !== "__ostrelle_no_input__";
}

export class MicDemo extends Store<DemoState> {
  private readonly ops = new Sequence();
  private readonly monitors = new Sequence();
  private monitoredDevice: string | null = null;
  private wantedDevice: string | null = null;
  private device = "";
  private clock: ReturnType<typeof setInterval> | null = null;
  private startedAt = 0;
  private stoppedAt = 0;
  private sources: { original: AudioSource; clean: AudioSource } | null = null;
  private player: Player | null = null;
  private stopFrames: (() => void) | null = null;

  constructor(
    private readonly env: DemoEnvironment,
    sentence: number = Math.floor(Math.random() * SENTENCES.length),
  ) {
    super({
      stage: "idle",
      elapsed: 0,
      duration: 5,
      level: 0,
      sentence,
      result: null,
      liveBars: zeros(),
      returnedBars: [],
      processedView: true,
      loop: true,
      playing: false,
      playhead: 0,
      error: null,
      playbackError: null,
    });
  }

  get deviceIsReal(): boolean {
    return realDevice(this.device);
  }

  setDevice(device: string): void {
    this.device = device;
  }

  level(value: number): void {
    this.set({ level: Math.max(0, Math.min(1, Number.isFinite(value) ? value : 0)) });
  }

  nextSentence(): void {
    this.set({ sentence: (this.state.sentence + 1) % SENTENCES.length });
  }

  // --- live monitor ----------------------------------------------------------------------------

  /** The monitor should run on `device` (or not at all, for null). */
  async monitor(device: string | null): Promise<void> {
    const wanted = device !== null && realDevice(device) ? device : null;
    if (wanted === this.wantedDevice) return;
    this.wantedDevice = wanted;
    if (wanted === this.monitoredDevice) return;
    const n = this.monitors.next();
    if (this.monitoredDevice !== null) {
      this.monitoredDevice = null;
      await this.env.program.stopGuideInputMonitor().catch((e: unknown) => console.warn("Failed to stop onboarding input monitor:", e));
    }
    if (!this.monitors.isCurrent(n) || wanted === null) {
      this.set({ level: 0 });
      return;
    }
    try {
      await this.env.program.startGuideInputMonitor(wanted);
      if (this.monitors.isCurrent(n)) this.monitoredDevice = wanted;
      else if (this.wantedDevice === null && this.monitoredDevice === null) {
        // Nothing wants it any more, and no later start replaced it: stop the microphone again.
        await this.env.program.stopGuideInputMonitor().catch((e: unknown) => console.warn("Failed to stop onboarding input monitor:", e));
      }
    } catch (e) {
      console.error("Failed to start onboarding input monitor:", e);
    }
  }

  // --- recording -------------------------------------------------------------------------------

  private stopClock(): void {
    if (this.clock !== null) clearInterval(this.clock);
    this.clock = null;
  }

  private freeAudio(): void {
    this.sources?.original.dispose();
    this.sources?.clean.dispose();
    this.sources = null;
  }

  /** The record button: stops while recording, else starts. */
  press(): void {
    if (this.state.stage === "recording") void this.stop(true);
    else void this.record();
  }

  async record(): Promise<void> {
    const stage = this.state.stage;
    if (!this.deviceIsReal || stage === "starting" || stage === "recording" || stage === "processing") return;
    this.stopClock();
    this.stopPlayback(true);
    const n = this.ops.next();
    this.freeAudio();
    this.set({ result: null, liveBars: zeros(), returnedBars: [], error: null, playbackError: null, elapsed: 0, stage: "starting" });
    try {
      await this.env.program.startGuideRecording(this.device, MAX_DURATION_MS, DISCARD_MS);
    } catch (e) {
      if (!this.ops.isCurrent(n)) return;
      console.error("Onboarding recording failed to start:", e);
      this.set({ error: errorText(e), stage: "error" });
      return;
    }
    if (!this.ops.isCurrent(n)) {
      this.env.program.stopGuideRecording(true).catch((e: unknown) => console.warn("Failed to stop cancelled onboarding recording:", e));
      return;
    }
    this.startedAt = this.env.now();
    this.set({ stage: "recording" });
    this.clock = setInterval(() => this.tick(), TICK_MS);
  }

  private tick(): void {
    const since = this.env.now() - this.startedAt;
    const elapsed = elapsedAt(since);
    this.set({ elapsed, liveBars: fillBars(this.state.liveBars, elapsed, this.state.level, false) });
    if (since >= MAX_DURATION_MS + DISCARD_MS) void this.stop(false);
  }

  async stop(stopEarly: boolean): Promise<void> {
    if (this.state.stage !== "recording") return;
    const elapsed = this.state.elapsed;
    this.set({
      duration: Math.max(0.25, elapsed),
      liveBars: fillBars(this.state.liveBars, elapsed, this.state.level, true),
      stage: "processing",
    });
    this.stoppedAt = this.env.now();
    this.stopClock();
    const n = this.ops.next();
    try {
      const recording = await this.env.program.stopGuideRecording(stopEarly);
      if (!this.ops.isCurrent(n)) return;
      this.set({ returnedBars: recording.waveform });
      const result = await this.env.program.processGuideRecording(recording.wavBase64, ENVIRONMENT);
      const waited = this.env.now() - this.stoppedAt;
      if (waited < MIN_COMPARISON_MS) await sleep(MIN_COMPARISON_MS - waited);
      if (!this.ops.isCurrent(n)) return;
      if (!result.modelActive) throw new Error(NO_MODEL);
      this.freeAudio();
      this.sources = { original: this.env.source(result.originalWavBase64), clean: this.env.source(result.cleanWavBase64) };
      this.set({ result, processedView: true, playhead: 0, stage: "done" });
    } catch (e) {
      if (!this.ops.isCurrent(n)) return;
      console.error("Onboarding recording failed:", e);
      this.set({ error: errorText(e), stage: "error" });
    }
  }

  /** A new device or demo session: back to idle, abandoning a running recording. */
  reset(): void {
    const wasRecording = this.state.stage === "recording";
    this.ops.next();
    this.stopClock();
    this.stopPlayback(true);
    this.freeAudio();
    this.set({
      result: null,
      liveBars: zeros(),
      returnedBars: [],
      error: null,
      playbackError: null,
      elapsed: 0,
      duration: 5,
      processedView: true,
      loop: true,
      stage: "idle",
    });
    if (wasRecording) {
      this.env.program.stopGuideRecording(true).catch((e: unknown) => console.warn("Failed to stop reset onboarding recording:", e));
    }
  }

  /** The demo goes (access withdrawn, page closing). */
  remove(): void {
    const wasRecording = this.state.stage === "recording";
    this.ops.next();
    this.stopClock();
    this.stopPlayback(false);
    this.freeAudio();
    if (wasRecording) {
      this.env.program.stopGuideRecording(true).catch((e: unknown) => console.warn("Failed to stop abandoned onboarding recording:", e));
    }
    void this.monitor(null);
  }

  // --- playback --------------------------------------------------------------------------------

  private stopPlayback(rewind: boolean): void {
    this.stopFrames?.();
    this.stopFrames = null;
    this.player?.pause();
    this.player?.dispose();
    this.player = null;
    this.set({ playing: false, ...(rewind ? { playhead: 0 } : {}) });
  }

  togglePlay(): void {
    if (this.state.stage !== "done") return;
    if (this.state.playing) {
      this.ops.next();
      this.stopFrames?.();
      this.stopFrames = null;
      this.player?.pause();
      this.set({ playing: false });
      return;
    }
    void this.playFrom(this.state.playhead);
  }

  async playFrom(position: number): Promise<void> {
    if (!this.sources) return;
    const source = this.state.processedView ? this.sources.clean : this.sources.original;
    this.stopPlayback(false);
    const player = this.env.player(source, this.state.loop);
    this.player = player;
    const n = this.ops.next();
    this.set({ playbackError: null });
    try {
      let duration: number;
      try {
        duration = await player.ready();
      } catch {
        throw new Error("Audio metadata could not be loaded.");
      }
      if (!this.ops.isCurrent(n)) return;
      player.currentTime = position * duration;
      player.onEnded(() => {
        if (this.player !== player) return;
        this.stopFrames?.();
        this.stopFrames = null;
        this.set({ playing: false, playhead: 0 });
      });
      await player.play();
      if (!this.ops.isCurrent(n)) return;
      this.set({ playing: true });
      this.stopFrames = this.env.everyFrame(() => {
        if (this.player === player && duration > 0) this.set({ playhead: Math.min(1, player.currentTime / duration) });
      });
    } catch (e) {
      if (!this.ops.isCurrent(n)) return;
      console.error("Onboarding playback failed:", e);
      this.stopPlayback(false);
      this.set({ playbackError: PLAYBACK_FAILED });
    }
  }

  setProcessedView(on: boolean): void {
    if (on === this.state.processedView) return;
    const wasPlaying = this.state.playing;
    const position = this.state.playhead;
    this.stopPlayback(false);
    this.set({ processedView: on, playhead: position });
    if (wasPlaying) void this.playFrom(position);
  }

  setLoop(on: boolean): void {
    this.set({ loop: on });
    if (this.player) this.player.loop = on;
  }
}
