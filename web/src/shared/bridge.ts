// Typed access to the native bridge that the shell injects into every app window at document
// start. Commands reply with JSON or fail with a user-facing message; the message is what the
// promise rejects with, as plain text, so pages can show it as it is.

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUIBRELLE__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = '应用桥接不可用';

function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUIBRELLE__;
}

// Whatever the native side or a thrown exception carried, as the text to show.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw BRIDGE_MISSING;
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Delivery stops as soon as the returned function is called, even while the native side is
// still registering the listener or takes a moment to drop it.
export function listen<T = unknown>(event: string, callback: (payload: T) => void): Unlisten {
  const bridge = nativeBridge();
  if (!bridge) return () => {};
  let active = true;
  const registered = bridge.listen(event, (payload) => {
    if (active) callback(payload as T);
  });
  return () => {
    if (!active) return;
    active = false;
    Promise.resolve(registered).then(
      (unlisten) => unlisten(),
      () => {},
    );
  };
}
