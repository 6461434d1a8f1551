// A stand-in for the bridge the shell injects, for page tests.
import type { NativeBridge, Unlisten } from '../shared/bridge';

type Handler = (cmd: string, args: Record<string, unknown> | undefined) => unknown;

export class FakeBridge implements NativeBridge {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  nativeUnlistens = 0;
  // When false, the native side keeps delivering after unlisten (as a slow native side would).
  honourUnlisten = true;
  // When set, listen() hands back its unlisten function only once this promise settles.
  registration: Promise<void> | undefined;

  constructor(private readonly handler: Handler = () => null) {}

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    try {
      return Promise.resolve(this.handler(cmd, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, callback: (payload: unknown) => void): Unlisten | Promise<Unlisten> {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(callback);
    const unlisten = () => {
      this.nativeUnlistens += 1;
      if (this.honourUnlisten) set.delete(callback);
    };
    return this.registration ? this.registration.then(() => unlisten) : unlisten;
  }

  emit(event: string, payload?: unknown) {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }

  install() {
    window.__QUIBRELLE__ = this;
    return this;
  }
}

export function removeBridge() {
  delete window.__QUIBRELLE__;
}
