// A stand-in for the bridge the shell injects, for page tests.
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  EventName,
  EventTable,
  NativeBridge,
  Unlisten,
} from '../shared/bridge';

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

  // The typed form of emit, for the events of the event table.
  send<E extends EventName>(event: E, payload: EventTable[E]) {
    this.emit(event, payload);
  }

  // The arguments of every call of one command, in call order.
  argsOf<K extends CommandName>(cmd: K): CommandArgs<K>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => (call.args ?? {}) as CommandArgs<K>);
  }

  install() {
    window.__QUIBRELLE__ = this;
    return this;
  }
}

export function removeBridge() {
  delete window.__QUIBRELLE__;
}

export type CommandHandlers = {
  [K in CommandName]?: (args: CommandArgs<K>) => CommandResult<K> | Promise<CommandResult<K>>;
};

// A bridge that answers the listed commands and refuses any other one the way the core refuses a
// command that has no body yet.
export function fakeCommands(handlers: CommandHandlers): FakeBridge {
  return new FakeBridge((cmd, args) => {
    const handler = handlers[cmd as CommandName] as ((args: unknown) => unknown) | undefined;
    if (!handler) throw `unexpected command ${cmd}`;
    return handler(args ?? {});
  });
}

// A promise whose settling the test decides.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
