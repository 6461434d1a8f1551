import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  INVALID_CONSOLE_ADDRESS,
  TRUSTED_CONSOLE_ORIGINS_KEY,
  addTrustedConsoleOrigin,
  consoleTrustQuestion,
  isTrustedConsoleOrigin,
  openStationConsole,
  readTrustedConsoleOrigins,
  stationConsoleOrigin,
  type ConsoleTrustQuestion,
} from './consoleTrust';
import { FakeBridge, removeBridge } from '../../test/fakeBridge';

beforeEach(() => localStorage.clear());
afterEach(removeBridge);

describe('stationConsoleOrigin', () => {
  it.each([
    ['relay.example.com/console/x', 'https://relay.example.com'],
    ['HTTP://Relay.Example.COM:80/path', 'http://relay.example.com'],
    ['  https://relay.example.com:8443/ ', 'https://relay.example.com:8443'],
    ['https://relay.example.com:443', 'https://relay.example.com'],
    ['http://127.0.0.1:3000', 'http://127.0.0.1:3000'],
    ['', ''],
    ['   ', ''],
    ['ftp://relay.example.com', ''],
    ['https://user:pw@relay.example.com', ''],
    ['https://user@relay.example.com', ''],
    ['http://', ''],
    ['https://exa mple.com', ''],
  ])('%j gives %j', (input, origin) => {
    expect(stationConsoleOrigin(input)).toBe(origin);
  });
});

describe('trusted origins', () => {
  it.each([
    ['nothing stored', null, []],
    ['an empty value', '', []],
    ['text that is not JSON', 'not json', []],
    ['a JSON object', '{"a":"https://a.example"}', []],
    ['a JSON string', '"https://a.example"', []],
    [
      'an array with blanks, numbers and a duplicate',
      '["https://a.example",""," ",3,null,"https://a.example"]',
      ['https://a.example', 'https://a.example'],
    ],
  ])('reads %s', (_what, stored, expected) => {
    if (stored !== null) localStorage.setItem(TRUSTED_CONSOLE_ORIGINS_KEY, stored);
    expect(readTrustedConsoleOrigins()).toEqual(expected);
  });

  it('adds at the end, keeps first occurrences and rewrites a malformed list as valid entries only', () => {
    localStorage.setItem(TRUSTED_CONSOLE_ORIGINS_KEY, '["https://a.example","",3,"https://a.example"]');
    addTrustedConsoleOrigin('https://b.example');
    expect(localStorage.getItem(TRUSTED_CONSOLE_ORIGINS_KEY)).toBe('["https://a.example","https://b.example"]');
    addTrustedConsoleOrigin('https://a.example');
    expect(readTrustedConsoleOrigins()).toEqual(['https://a.example', 'https://b.example']);
    expect(isTrustedConsoleOrigin('https://b.example')).toBe(true);
    expect(isTrustedConsoleOrigin('https://B.example')).toBe(false);

    localStorage.setItem(TRUSTED_CONSOLE_ORIGINS_KEY, '{}');
    addTrustedConsoleOrigin('https://c.example');
    expect(localStorage.getItem(TRUSTED_CONSOLE_ORIGINS_KEY)).toBe('["https://c.example"]');
  });

  it('treats storage that cannot be read as empty and ignores a failed write', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    } as unknown as Storage;
    expect(readTrustedConsoleOrigins(broken)).toEqual([]);
    expect(() => addTrustedConsoleOrigin('https://a.example', broken)).not.toThrow();
  });
});

describe('consoleTrustQuestion', () => {
  it('names the origin and the station', () => {
    const question = consoleTrustQuestion('https://a.example', ' Relay ');
    expect(question).toEqual({
      message:
        '即将打开外部控制台：https://a.example\n\nQuibrelle 会把当前站点的登录态写入这个域名对应的网页会话中，以便你直接进入控制台。请确认该域名可信且由你本人维护。',
      title: ' Relay  · 控制台确认',
      kind: 'warning',
      okLabel: '信任并继续',
      cancelLabel: '取消',
    });
    expect(consoleTrustQuestion('https://a.example', ' \t').title).toBe('控制台确认');
  });
});

describe('openStationConsole', () => {
  const stations = [
    { id: 's1', name: 'Relay', baseUrl: 'relay.example.com/console' },
    { id: 's2', name: '', baseUrl: 'https://relay.example.com' },
    { id: 's3', name: 'Other port', baseUrl: 'https://relay.example.com:8443' },
    { id: 's4', name: 'Plain', baseUrl: 'http://relay.example.com' },
    { id: 'bad', name: 'Bad', baseUrl: 'ftp://relay.example.com' },
    { id: 'creds', name: 'Creds', baseUrl: 'https://u:p@relay.example.com' },
  ];

  function harness(answers: boolean[], reply: (id: unknown) => unknown = () => null) {
    const asked: ConsoleTrustQuestion[] = [];
    const opening: Array<string | null> = [];
    const bridge = new FakeBridge((cmd, args) => {
      if (cmd !== 'open_station_console') throw new Error(`unexpected ${cmd}`);
      return reply(args?.id);
    }).install();
    const options = {
      stations,
      setOpeningConsoleId: (id: string | null) => opening.push(id),
      ask: async (question: ConsoleTrustQuestion) => {
        asked.push(question);
        return answers.shift() ?? false;
      },
    };
    return { asked, opening, bridge, options };
  }

  it('asks once per origin, remembers the answer and opens through the core', async () => {
    const h = harness([true, true, true]);
    await openStationConsole('s1', h.options);
    expect(h.asked.map((q) => [q.title, q.message.split('\n')[0]])).toEqual([
      ['Relay · 控制台确认', '即将打开外部控制台：https://relay.example.com'],
    ]);
    expect(h.bridge.calls).toEqual([{ cmd: 'open_station_console', args: { id: 's1' } }]);
    expect(h.opening).toEqual(['s1', null]);

    await openStationConsole('s1', h.options);
    await openStationConsole('s2', h.options);
    expect(h.asked).toHaveLength(1);

    await openStationConsole('s3', h.options);
    await openStationConsole('s4', h.options);
    expect(h.asked.map((q) => q.message.split('\n')[0])).toEqual([
      '即将打开外部控制台：https://relay.example.com',
      '即将打开外部控制台：https://relay.example.com:8443',
      '即将打开外部控制台：http://relay.example.com',
    ]);
    expect(readTrustedConsoleOrigins()).toEqual([
      'https://relay.example.com',
      'https://relay.example.com:8443',
      'http://relay.example.com',
    ]);
    expect(h.bridge.calls.map((c) => c.args?.id)).toEqual(['s1', 's1', 's2', 's3', 's4']);
  });

  it('does nothing at all when the user declines', async () => {
    localStorage.setItem(TRUSTED_CONSOLE_ORIGINS_KEY, 'kept as it was');
    const h = harness([false]);
    await expect(openStationConsole('s2', h.options)).resolves.toBeUndefined();
    expect(h.asked[0].title).toBe('控制台确认');
    expect(h.bridge.calls).toEqual([]);
    expect(h.opening).toEqual([]);
    expect(localStorage.getItem(TRUSTED_CONSOLE_ORIGINS_KEY)).toBe('kept as it was');
  });

  it.each(['missing', 'bad', 'creds'])('refuses station %s before asking anything', async (id) => {
    const h = harness([true]);
    await expect(openStationConsole(id, h.options)).rejects.toThrow(INVALID_CONSOLE_ADDRESS);
    expect(h.asked).toEqual([]);
    expect(h.bridge.calls).toEqual([]);
    expect(h.opening).toEqual([]);
    expect(localStorage.getItem(TRUSTED_CONSOLE_ORIGINS_KEY)).toBeNull();
  });

  it('passes the core failure on, keeps the trust and clears the opening state', async () => {
    const h = harness([true], () => {
      throw '未找到中转站';
    });
    await expect(openStationConsole('s1', h.options)).rejects.toBe('未找到中转站');
    expect(h.opening).toEqual(['s1', null]);
    expect(isTrustedConsoleOrigin('https://relay.example.com')).toBe(true);
  });

  it('asks through the native message dialog by default', async () => {
    const bridge = new FakeBridge((cmd) => (cmd === 'plugin:dialog|message' ? true : null)).install();
    await openStationConsole('s4', { stations, setOpeningConsoleId: () => {} });
    expect(bridge.calls[0]).toEqual({
      cmd: 'plugin:dialog|message',
      args: expect.objectContaining({ title: 'Plain · 控制台确认', kind: 'warning', okLabel: '信任并继续', cancelLabel: '取消' }),
    });
    expect(bridge.calls[1]).toEqual({ cmd: 'open_station_console', args: { id: 's4' } });
  });
});
