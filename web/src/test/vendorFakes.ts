// Stand-ins for the vendor requests' surroundings in page tests: the client identity the core
// answers, and replies of the vendor service.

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
