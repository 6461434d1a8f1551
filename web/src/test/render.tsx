// Renders a component or hook into a detached jsdom container, with React's act() around it.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  container: HTMLElement;
  root: Root;
  rerender: (ui: ReactNode) => void;
  unmount: () => void;
}

const mounted: Rendered[] = [];

export function render(ui: ReactNode): Rendered {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  act(() => root.render(ui));
  const rendered: Rendered = {
    container,
    root,
    rerender: (next) => act(() => root.render(next)),
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
  mounted.push(rendered);
  return rendered;
}

export function cleanup() {
  while (mounted.length) {
    const rendered = mounted.pop()!;
    if (rendered.container.isConnected) rendered.unmount();
  }
}

// The hook's latest value, re-read after every render.
export function renderHook<T>(hook: () => T): { current: () => T; unmount: () => void } {
  let value!: T;
  function Probe() {
    value = hook();
    return null;
  }
  const rendered = render(<Probe />);
  return { current: () => value, unmount: rendered.unmount };
}

// Runs queued promise callbacks inside act().
export async function flush(times = 3) {
  for (let i = 0; i < times; i += 1) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

// Waits until `check` holds, letting the event loop turn between tries: work that runs outside
// the page's task queue (WebCrypto) settles only then. Gives the last answer.
export async function settled(check: () => boolean, limitMs = 20_000): Promise<boolean> {
  const limit = Date.now() + limitMs;
  while (!check() && Date.now() < limit) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
  return check();
}

export function click(element: Element | null) {
  if (!element) throw new Error('nothing to click');
  act(() => {
    element.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
}

// Types into a React-controlled input or text area.
export function typeInto(element: Element | null, value: string) {
  if (!element) throw new Error('no field');
  const field = element as HTMLInputElement | HTMLTextAreaElement;
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

// Types key by key, one input event per key, as a person types: the text the field shows grows by
// each key ("Backspace" takes its last character away). When the page writes another value into
// the field in between, the next key goes onto what the page wrote. Gives the text shown at the end.
export function typeKeys(element: Element | null, keys: readonly string[]): string {
  if (!element) throw new Error('no field');
  const field = element as HTMLInputElement;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  let shown = field.value;
  for (const key of keys) {
    shown = key === 'Backspace' ? shown.slice(0, -1) : shown + key;
    // What the field reports for the text; a number field reports '' for an incomplete "-" or "2.".
    let reported = '';
    act(() => {
      setValue.call(field, shown);
      reported = field.value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    if (field.value !== reported) shown = field.value;
  }
  return shown;
}

export function blur(element: Element | null) {
  if (!element) throw new Error('no field');
  act(() => {
    element.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
  });
}

export function byText(container: ParentNode, text: string): HTMLElement | null {
  const all = container.querySelectorAll<HTMLElement>('*');
  for (const element of Array.from(all)) {
    if (element.children.length === 0 && element.textContent === text) return element;
  }
  return null;
}

export function buttonNamed(container: ParentNode, name: string): HTMLButtonElement | null {
  for (const button of Array.from(container.querySelectorAll('button'))) {
    if (button.getAttribute('aria-label') === name || button.textContent?.trim() === name) return button;
  }
  return null;
}
