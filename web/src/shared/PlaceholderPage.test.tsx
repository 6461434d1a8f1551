import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PlaceholderPage } from './PlaceholderPage';
import { buildConfig } from './buildConfig';
import { FakeBridge, removeBridge } from '../test/fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  container = document.body.appendChild(document.createElement('div'));
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  removeBridge();
});

async function render(title: string) {
  await act(async () => root.render(<PlaceholderPage title={title} />));
  return container.querySelector<HTMLElement>('#live-value')!;
}

describe('PlaceholderPage', () => {
  it('shows the title, the version and the machine id once it arrived', async () => {
    const bridge = new FakeBridge((cmd) => (cmd === 'get_machine_uuid' ? 'A1B2C3D4-0000-4000-8000-000000000001' : null));
    bridge.install();
    const live = await render('Quibrelle · 摘要');
    expect(container.querySelector('h1')?.textContent).toBe('Quibrelle · 摘要');
    expect(container.textContent).toContain(`v${buildConfig.version}`);
    expect(live.textContent).toBe('A1B2C3D4-0000-4000-8000-000000000001');
    expect(live.dataset.ready).toBe('1');
    expect(bridge.calls).toEqual([{ cmd: 'get_machine_uuid', args: {} }]);
  });

  it('shows the failure text and is never marked ready when the core fails', async () => {
    new FakeBridge(() => {
      throw '无法读取设备标识';
    }).install();
    const live = await render('Quibrelle');
    expect(live.textContent).toBe('无法读取设备标识');
    expect(live.dataset.ready).toBeUndefined();
    expect(live.dataset.error).toBe('1');
  });
});
