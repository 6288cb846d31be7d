// A stand-in for the native bridge in the pages' unit tests: it records every
// command a page invokes, answers from handlers the test sets, and lets the
// test deliver bridge envelopes and page events.
import { BRIDGE_EVENT, type BridgeEnvelope, type Json, type PageEvent } from "./bridge";

export interface Call {
  command: string;
  args: Json;
}

type Handler = (args: Json) => Json | Promise<Json>;

export class FakeBridge {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(event: PageEvent) => unknown>>();

  /** Answers `command` with `answer` (a value, or a function of the arguments). */
  on(command: string, answer: Json | Handler): this {
    this.handlers.set(command, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  /** Makes `command` fail with `message`, as the native side does (an error string). */
  fail(command: string, message: string): this {
    this.handlers.set(command, () => {
      throw message;
    });
    return this;
  }

  /** The calls of one command, oldest first. */
  callsOf(command: string): Json[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  /** Installs the fake as `window.__KORVANE__` of `win` (the global object by default). */
  install(win: { __KORVANE__?: unknown } = globalThis as unknown as { __KORVANE__?: unknown }): this {
    const self = this;
    win.__KORVANE__ = {
      async invoke(command: string, args: Json = {}): Promise<Json> {
        self.calls.push({ command, args });
        const handler = self.handlers.get(command);
        if (!handler) throw `unknown command \`${command}\``;
        return await handler(args);
      },
      async listen(event: string, fn: (event: PageEvent) => unknown, options?: { topics?: string[]; paced?: boolean }) {
        let set = self.listeners.get(event);
        if (!set) self.listeners.set(event, (set = new Set()));
        const topics = options?.topics && options.topics.length > 0 ? new Set(options.topics) : null;
        const paced = options?.paced === true;
        // As the shell's bridge: only a paced listener's promise holds the intake.
        const entry = (e: PageEvent) => {
          const topic = (e.payload as { topic?: unknown } | null)?.topic;
          if (topics && !(typeof topic === "string" && topics.has(topic))) return undefined;
          const r = fn(e);
          return paced ? r : undefined;
        };
        set.add(entry);
        return async () => {
          set!.delete(entry);
        };
      },
      async emit(event: string, payload: Json = null) {
        self.deliver(event, payload);
      },
    };
    return this;
  }

  /**
   * Delivers a page event to the page's listeners. Answers, as the shell's
   * bridge does, a promise while a paced listener holds the page's intake.
   */
  deliver(event: string, payload: Json): Promise<void> | undefined {
    const holds: PromiseLike<unknown>[] = [];
    for (const fn of Array.from(this.listeners.get(event) ?? [])) {
      const r = fn({ event, payload }) as PromiseLike<unknown> | undefined;
      if (r && typeof r.then === "function" && !holds.includes(r)) holds.push(r);
    }
    return holds.length > 0 ? Promise.all(holds).then(() => undefined) : undefined;
  }

  /** Delivers a native bridge envelope (see `deliver` for the answer). */
  envelope(topic: string, action: string, payload: Json): Promise<void> | undefined {
    const envelope: BridgeEnvelope = { version: 1, source: "native", topic, action, timestamp: Date.now(), payload };
    return this.deliver(BRIDGE_EVENT, envelope as unknown as Json);
  }

  /** How many listeners an event has (a page that stops listening drops to 0). */
  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

/** Lets pending promise callbacks (and the page's awaits) run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}
