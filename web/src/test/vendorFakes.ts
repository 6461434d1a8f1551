// Stand-ins for the vendor requests' surroundings in page tests: the client identity the core
// answers, replies of the vendor service, and the core's side of the update window.
import type { UpdateWindowPayload } from '../shared/records';
import { FakeBridge } from './fakeBridge';

export interface IdentityOptions {
  version?: string | Error;
  uuid?: string | Error;
}

// The core's answer to the app version and machine id commands (thrown when the option is an
// error); undefined for any other command.
export function identityAnswer(cmd: string, options: IdentityOptions): { value: string } | undefined {
  const answer = cmd === 'plugin:app|version' ? (options.version ?? '0.3.24') : cmd === 'get_machine_uuid' ? (options.uuid ?? 'MACHINE-1') : undefined;
  if (answer instanceof Error) throw answer;
  return answer === undefined ? undefined : { value: answer };
}

export function jsonResponse(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
}

// A fetch whose reply head comes at once with status 200 and whose body sends `first`, then
// nothing until the request is aborted.
export function stalledBodyFetch(first: string) {
  return (_url: string, init: RequestInit) => {
    const body = new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode(first));
        init.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
      },
    });
    return Promise.resolve(new Response(body, { status: 200 }));
  };
}

// A core that answers the update check's commands: the identity above, and the update window's one
// pending payload, which a "required" payload keeps unless allowRequired is given.
export function fakeUpdateCore(options: IdentityOptions & { pending?: UpdateWindowPayload | null } = {}) {
  const state = { pending: options.pending ?? null };
  const bridge = new FakeBridge((cmd, args) => {
    const identity = identityAnswer(cmd, options);
    if (identity) return identity.value;
    switch (cmd) {
      case 'get_update_window_payload':
        return state.pending;
      case 'show_update_window':
        state.pending = (args as { payload: UpdateWindowPayload }).payload;
        return null;
      case 'hide_update_window':
        if (state.pending?.mode !== 'required' || (args as { allowRequired?: boolean }).allowRequired) state.pending = null;
        return null;
      case 'plugin:opener|open_url':
        return null;
      default:
        throw `unexpected ${cmd}`;
    }
  }).install();
  return { bridge, state };
}
