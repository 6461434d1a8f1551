import { afterEach, describe, expect, it } from 'vitest';
import { deferred, fakeCommands, removeBridge } from '../../test/fakeBridge';
import { cleanup, render, settled } from '../../test/render';
import { LocalCredentialCard } from './LocalCredentialCard';

afterEach(() => {
  cleanup();
  removeBridge();
});

async function shownFor(answer: () => string | Promise<string>) {
  const reply = deferred<void>();
  fakeCommands({
    get_machine_uuid: async () => {
      await reply.promise;
      return answer();
    },
  }).install();
  const { container } = render(<LocalCredentialCard />);
  const shown = () => container.querySelector('.machine-fingerprint')?.textContent;
  const before = shown();
  reply.resolve();
  await settled(() => shown() !== before);
  return { before, after: shown() };
}

describe('LocalCredentialCard', () => {
  it.each([
    ['an identifier', () => '4C4C4544-0042-3510-8052-B4C04F4E3832', '4DBF14A5'],
    ['an empty identifier', () => '', '读取失败'],
    ['a failed command', () => Promise.reject('no machine id'), '读取失败'],
  ])('shows "计算中…" and then the fingerprint for %s', async (_case, answer, expected) => {
    const { before, after } = await shownFor(answer);
    expect(before).toBe('计算中…');
    expect(after).toBe(expected);
  });
});
