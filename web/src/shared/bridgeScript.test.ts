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
}

// Runs the script in a fresh window-like object whose handler answers with `post`.
function inject(post: Post) {
  const win: Record<string, unknown> = { webkit: { messageHandlers: { quibrelle: { postMessage: post } } } };
  new Function('window', 'crypto', `(() => { const TOKEN = "t"; const LATER = ${JSON.stringify(LATER)};${body}})();`)(win, globalThis.crypto);
  return { bridge: win.__QUIBRELLE__ as Injected, reply: win.__QUIBRELLE_REPLY__ as (message: unknown) => void };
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
});
