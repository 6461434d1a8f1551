// The bridge script the shell injects into every app view, run here against a stand-in for the
// shell's message handler: every call settles, also when a large reply's script never arrives.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const source = readFileSync(resolve(__dirname, '../../../src/shell/bridge_script.cpp'), 'utf8');
const body = /kBridgeBody = R"JS\(([\s\S]*?)\)JS"/.exec(source)![1];
const LATER = '{"later":true}';

type Post = (message: string) => Promise<string>;
interface Injected {
  invoke: (cmd: string, args?: unknown) => Promise<unknown>;
  listen: (event: string, callback: (payload: unknown) => void) => () => void;
}

// Runs the script in a fresh window-like object whose handler answers with `post`.
function inject(post: Post) {
  const win: Record<string, unknown> = { webkit: { messageHandlers: { quibrelle: { postMessage: post } } } };
  new Function('window', 'crypto', `(() => { const TOKEN = "t"; const LATER = ${JSON.stringify(LATER)};${body}})();`)(win, globalThis.crypto);
  return {
    bridge: win.__QUIBRELLE__ as Injected,
    reply: win.__QUIBRELLE_REPLY__ as (message: unknown) => void,
    deliver: win.__QUIBRELLE_DELIVER__ as (events: unknown[]) => void,
  };
}

async function outcome(promise: Promise<unknown>) {
  const result: { value?: unknown; error?: unknown; settled: boolean } = { settled: false };
  promise.then(
    (value) => Object.assign(result, { value, settled: true }),
    (error) => Object.assign(result, { error, settled: true }),
  );
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  return result;
}


describe('bridge script', () => {
  it('settles a call with its inline reply, its script reply, or an error when the script never came', async () => {
    let handOver: ((call: string) => void) | undefined;
    const { bridge, reply } = inject(async (message) => {
      const { cmd, call } = JSON.parse(message) as { cmd: string; call: string };
      if (cmd === 'small') return JSON.stringify({ ok: 1 });
      if (cmd === 'refused') return JSON.stringify({ error: '不行' });
      // The shell runs the reply's script first and answers LATER after it.
      if (cmd === 'large') handOver?.(call);
      return LATER;
    });
    handOver = (call) => reply({ call, reply: { ok: { big: true } } });

    expect(await outcome(bridge.invoke('small'))).toEqual({ value: 1, settled: true });
    expect(await outcome(bridge.invoke('refused'))).toEqual({ error: '不行', settled: true });
    expect(await outcome(bridge.invoke('large'))).toEqual({ value: { big: true }, settled: true });
    expect(await outcome(bridge.invoke('lost'))).toEqual({ error: '回复未能送达页面', settled: true });
  });

  it('tells the shell which events the page listens to: the first listener of a name and the last one leaving', async () => {
    const told: unknown[] = [];
    const { bridge, deliver } = inject(async (message) => {
      const parsed = JSON.parse(message) as Record<string, unknown>;
      if ('listen' in parsed || 'unlisten' in parsed) told.push(parsed);
      return JSON.stringify({ ok: null });
    });
    const seen: unknown[] = [];
    const first = bridge.listen('snapshot-updated', (payload) => seen.push(['first', payload]));
    const second = bridge.listen('snapshot-updated', (payload) => seen.push(['second', payload]));
    const other = bridge.listen('stations-changed', () => seen.push(['other']));
    expect(told).toEqual([
      { token: 't', listen: 'snapshot-updated' },
      { token: 't', listen: 'stations-changed' },
    ]);
    deliver(['snapshot-updated', 1]);
    first();
    first();  // a second call of the same unlisten changes nothing
    expect(told).toHaveLength(2);
    deliver(['snapshot-updated', 2]);
    second();
    other();
    expect(told.slice(2)).toEqual([
      { token: 't', unlisten: 'snapshot-updated' },
      { token: 't', unlisten: 'stations-changed' },
    ]);
    bridge.listen('snapshot-updated', () => {});
    expect(told.slice(4)).toEqual([{ token: 't', listen: 'snapshot-updated' }]);
    expect(seen).toEqual([['first', 1], ['second', 1], ['second', 2]]);
  });
  it('hands a batch of events to their listeners in order, past a listener that fails and names nobody listens to', async () => {
    const { bridge, deliver } = inject(async () => JSON.stringify({ ok: null }));
    const seen: unknown[] = [];
    const errors: unknown[] = [];
    const error = console.error;
    console.error = (...args: unknown[]) => void errors.push(args[0]);
    try {
      bridge.listen('snapshot-updated', (payload) => {
        if (payload === 'bad') throw new Error('bad');
        seen.push(['snapshot', payload]);
      });
      bridge.listen('balance-history-updated', (payload) => seen.push(['point', payload]));
      deliver(['snapshot-updated', 1, 'window-moved', { x: 1 }, 'balance-history-updated', 2, 'snapshot-updated', 'bad', 'snapshot-updated', 3]);
    } finally {
      console.error = error;
    }
    expect(seen).toEqual([['snapshot', 1], ['point', 2], ['snapshot', 3]]);
    expect(errors).toHaveLength(1);
  });
});
