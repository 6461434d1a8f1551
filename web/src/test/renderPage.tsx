// Renders a page component into a detached container for page tests, with act() around every step.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface RenderedPage {
  container: HTMLDivElement;
  unmount(): void;
  // Lets queued promise callbacks and effects run.
  settle(): Promise<void>;
  button(text: string): HTMLButtonElement;
  click(text: string): Promise<void>;
  text(): string;
}

export async function renderPage(page: ReactNode): Promise<RenderedPage> {
  const container = document.body.appendChild(document.createElement('div'));
  let root: Root;
  await act(async () => {
    root = createRoot(container);
    root.render(page);
  });
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) {
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    }
  };
  await settle();
  const button = (text: string) => {
    const found = [...container.querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text || b.title === text,
    );
    if (!found) throw new Error(`no button "${text}" in: ${container.textContent}`);
    return found;
  };
  return {
    container,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
    settle,
    button,
    click: async (text: string) => {
      const target = button(text);
      await act(async () => {
        target.click();
      });
      await settle();
    },
    text: () => container.textContent ?? '',
  };
}
