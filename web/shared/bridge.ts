// Page side of the native bridge, shared by every built-in page.
//
// The shell injects `window.__KORVANE__` into the top frame of admitted pages
// before any page script runs. This module wraps it with types; pages import
// it instead of touching the global.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Unlisten = () => Promise<void>;

export interface PageEvent<T = Json> {
  event: string;
  payload: T;
}

/**
 * `topics`: only the bridge envelopes of these topics (the native side sends
 * no others). `paced`: a promise the handler answers holds back what the
 * native side sends this page next until it settles.
 */
export interface ListenOptions {
  topics?: string[];
  paced?: boolean;
}

interface InjectedBridge {
  invoke(command: string, args?: Json): Promise<Json>;
  listen(event: string, handler: (event: PageEvent) => unknown, options?: ListenOptions): Promise<Unlisten>;
  emit(event: string, payload?: Json): Promise<void>;
}

declare global {
  interface Window {
    __KORVANE__?: InjectedBridge;
  }
}

/** The name of the bridge event that carries every native envelope. */
export const BRIDGE_EVENT = "korvane://bridge";

/** A bridge envelope as the native side sends it. */
export interface BridgeEnvelope {
  version: number;
  source: string;
  topic: string;
  action: string;
  timestamp: number;
  payload: Json;
}

function bridge(): InjectedBridge {
  const b = window.__KORVANE__;
  if (!b) throw new Error("the native bridge is not available on this page");
  return b;
}

/** True when the shell injected the bridge into this page. */
export function bridgeAvailable(): boolean {
  return typeof window.__KORVANE__ === "object" && window.__KORVANE__ !== null;
}

/**
 * Invokes a native command with JSON arguments. Resolves with its result;
 * rejects with the command's error (an error string for shell failures).
 */
export function invoke<T = Json>(command: string, args: Json = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}

/** Listens to a page event; the returned function stops listening. */
export function listen<T = Json>(
  event: string,
  handler: (event: PageEvent<T>) => void,
  options?: ListenOptions,
): Promise<Unlisten> {
  return bridge().listen(event, handler as (event: PageEvent) => void, options);
}

/** Sends a page event to every window. */
export function emit(event: string, payload: Json = null): Promise<void> {
  return bridge().emit(event, payload);
}

/**
 * Listens to the native bridge envelopes: those of `topics` when given, else
 * all of them. A page that names its topics is not sent the others (a
 * session's flood of output reaches only the pages that show it).
 */
export function onBridge(
  handler: (envelope: BridgeEnvelope) => unknown,
  topics?: string[],
  pacing?: { paced: boolean },
): Promise<Unlisten> {
  const options: ListenOptions = {};
  if (topics && topics.length > 0) options.topics = topics;
  if (pacing?.paced) options.paced = true;
  return bridge().listen(BRIDGE_EVENT, (e) => handler(e.payload as unknown as BridgeEnvelope), options);
}

/** Shell capabilities: the application's identity. */
export const app = {
  name: () => invoke<string>("shell:app.name"),
  version: () => invoke<string>("shell:app.version"),
  identifier: () => invoke<string>("shell:app.identifier"),
};

/** Shell capabilities: the calling window (or another by label). */
export const currentWindow = {
  show: (label?: string) => invoke<null>("shell:window.show", label ? { label } : {}),
  hide: (label?: string) => invoke<null>("shell:window.hide", label ? { label } : {}),
  setFocus: (label?: string) => invoke<null>("shell:window.set_focus", label ? { label } : {}),
  title: (label?: string) => invoke<string>("shell:window.title", label ? { label } : {}),
};

/** Renders untrusted text (agent output, errors) as text, never as HTML. */
export function setText(element: Element, text: string): void {
  element.textContent = text;
}

/** A command's refusal (the native side rejects with its text) or an exception, in words. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e || "unknown error";
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}
